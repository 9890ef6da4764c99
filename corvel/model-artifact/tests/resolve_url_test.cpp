#include "corvel_model_artifact/resolve_url.hpp"

#include <gtest/gtest.h>

namespace cma = corvel_model_artifact;

namespace {

struct Accepted {
    const char* url;
    const char* repo;
    const char* revision;
    const char* file;
};

TEST(ResolveUrl, AcceptsHubLinksInTheirAllowedForms) {
    const Accepted cases[] = {
        {"https://huggingface.co/org/model/resolve/main/model.gguf", "org/model", "main",
         "model.gguf"},
        {"HTTPS://HuggingFace.CO/Org/Model/resolve/Dev/Sub/X.gguf", "Org/Model", "Dev",
         "Sub/X.gguf"},
        {"https://huggingface.co:443/org/m/resolve/v1/a.gguf", "org/m", "v1", "a.gguf"},
        {"https://huggingface.co./org/m/resolve/v1/a.gguf", "org/m", "v1", "a.gguf"},
        {"https://huggingface.co.:443/org/m/resolve/v1/a.gguf", "org/m", "v1", "a.gguf"},
        {"http://huggingface.co:80/org/m/resolve/v1/a.gguf", "org/m", "v1", "a.gguf"},
        {"https://huggingface.co/org/m/resolve/main/a.gguf?download=true", "org/m", "main",
         "a.gguf"},
        {"https://huggingface.co/org/m/resolve/main/a.gguf#frag", "org/m", "main", "a.gguf"},
        {"https://huggingface.co/model/resolve/main/a.gguf", "model", "main", "a.gguf"},
        {"https://huggingface.co/org/m/resolve/main/../x", "org/m", "main", "../x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parts = cma::parse_hf_resolve_url_parts(c.url);
        ASSERT_TRUE(parts.has_value());
        EXPECT_EQ(parts->repository, c.repo);
        EXPECT_EQ(parts->revision, c.revision);
        EXPECT_EQ(parts->file, c.file);
    }
}

TEST(ResolveUrl, RefusesMalformedOrForeignLinks) {
    const char* cases[] = {
        "",
        "https://example.com/org/m/resolve/main/a.gguf",
        "https://huggingface.co:8443/org/m/resolve/main/a.gguf",
        "ftp://huggingface.co/org/m/resolve/main/a.gguf",
        "https://huggingface.co/a/b/c/resolve/main/x.gguf",
        "https://huggingface.co//m/resolve/main/x.gguf",
        "https://huggingface.co/org/m/resolve//x",
        "https://huggingface.co/org/m/resolve/main/dir/",
        "https://huggingface.co/org/m/resolve/main/dir%2F",
        "https://huggingface.co/org/m/resolve/main/dir%2f",
        "https://huggingface.co/org/m/resolve/main",
        "https://huggingface.co/org/m/resolve/main/a/..",
        "https://huggingface.co/org/m/resolve/main/./.",
        "https://huggingface.co/org/m/blob/main/x.gguf",
        "huggingface.co/org/m/resolve/main/x.gguf",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(cma::parse_hf_resolve_url_parts(c).has_value());
    }
}

}  // namespace
