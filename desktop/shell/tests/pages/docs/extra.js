console.log("plain file");
