// A small MCP server over streamable HTTP on loopback, built with the public MCP SDK, for the
// agent command program's end-to-end tests and demonstration.
//   node mcp_server.cjs <sdk cache dir> [port]
// Prints the listening port on the first line of standard output, then serves until killed.
"use strict";
const path = require("node:path");
const http = require("node:http");
const { randomUUID } = require("node:crypto");

const cache = process.argv[2];
const modules = path.join(cache, "node_modules");
const sdk = path.join(modules, "@modelcontextprotocol/sdk/dist/cjs");
const { McpServer } = require(path.join(sdk, "server/mcp.js"));
const { StreamableHTTPServerTransport } = require(path.join(sdk, "server/streamableHttp.js"));
const { isInitializeRequest } = require(path.join(sdk, "types.js"));
const { z } = require(path.join(modules, "zod"));

function buildServer() {
    const server = new McpServer({ name: "test-tools", version: "1.0.0" });
    server.registerTool("echo", {
        description: "Echoes its text",
        inputSchema: { text: z.string(), times: z.number().int().optional() },
    }, async ({ text, times }) => ({
        content: [{ type: "text", text: Array(times ?? 1).fill(text).join(" ") }],
    }));
    server.registerTool("add", {
        description: "Adds two numbers",
        inputSchema: { a: z.number(), b: z.number() },
    }, async ({ a, b }) => ({ content: [{ type: "text", text: String(a + b) }] }));
    server.registerTool("describe_value", {
        description: "Reports the JSON type and text of a value",
        inputSchema: { some_value: z.any() },
    }, async ({ some_value }) => ({
        content: [{ type: "text", text: `${typeof some_value} ${JSON.stringify(some_value)}` }],
    }));
    server.registerTool("fail", {
        description: "Always reports a tool error",
        inputSchema: { reason: z.string() },
    }, async ({ reason }) => ({ isError: true, content: [{ type: "text", text: `failed: ${reason}` }] }));
    server.registerTool("mixed", {
        description: "Returns text, an image and more text",
        inputSchema: {},
    }, async () => ({
        content: [
            { type: "text", text: "first" },
            { type: "image", data: "iVBORw0KGgo=", mimeType: "image/png" },
            { type: "text", text: "second" },
        ],
    }));
    return server;
}

const transports = new Map();

const httpServer = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
        try {
            const text = Buffer.concat(chunks).toString("utf8");
            const body = text.length ? JSON.parse(text) : undefined;
            const sid = req.headers["mcp-session-id"];
            let transport = sid ? transports.get(sid) : undefined;
            if (!transport) {
                if (sid || req.method !== "POST" || !isInitializeRequest(body)) {
                    res.writeHead(404, { "content-type": "application/json" });
                    res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
                    return;
                }
                transport = new StreamableHTTPServerTransport({
                    sessionIdGenerator: () => randomUUID(),
                    enableJsonResponse: true,
                    onsessioninitialized: (id) => transports.set(id, transport),
                });
                await buildServer().connect(transport);
            }
            await transport.handleRequest(req, res, body);
        } catch (e) {
            res.writeHead(500);
            res.end(String(e));
        }
    });
});

httpServer.listen(Number(process.argv[3] || 0), "127.0.0.1", () => {
    process.stdout.write(`${httpServer.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
