#include "tarnet_types/vuvi.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <limits>

namespace v = tarnet_types::vuvi;
using Kind = v::ServedModelSourceKind;

namespace {

// Independent SHA-256 for expected identity hashes.
std::string sha(std::string_view s) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return hex;
}

TEST(IdentityHash, MatchesKnownSha256Vectors) {
    EXPECT_EQ(v::identity_hash_for("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(v::identity_hash_for(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

struct SourceCase {
    const char* source;
    Kind kind;
    std::optional<std::string> canonical;
    std::optional<std::string> repository;
    std::optional<std::string> revision;
    std::optional<std::string> artifact;
    std::optional<std::string> file;
    // Text whose SHA-256 is the identity hash; nullopt for no hash.
    std::optional<std::string> hashed;
};

TEST(IdentityFromSource, FollowsTheRuleTable) {
    const auto n = std::nullopt;
    const std::string url = "https://example.com/models/m-q4.gguf";
    const std::string resolve = "https://huggingface.co/org/model/resolve/main/sub/x-Q4.gguf";
    const SourceCase cases[] = {
        {"org/model", Kind::HubRepo, "org/model", "org/model", n, n, n, "org/model"},
        {"  org/model\t", Kind::HubRepo, "org/model", "org/model", n, n, n, "org/model"},
        {"org/model@main:Q4_K_M", Kind::HubRepo, "org/model@main:Q4_K_M", "org/model", "main",
         "Q4_K_M", n, "org/model@main:Q4_K_M"},
        {"org/model:Q4_K_M@main", Kind::HubRepo, "org/model@main:Q4_K_M", "org/model", "main",
         "Q4_K_M", n, "org/model@main:Q4_K_M"},
        {"org/model:Q4@rev:x", Kind::HubRepo, "org/model@rev:x:Q4", "org/model", "rev:x", "Q4", n,
         "org/model@rev:x:Q4"},
        {"org/model@", Kind::Catalog, "org/model@", n, n, n, n, "catalog:org/model@"},
        {"org/model:", Kind::Catalog, "org/model:", n, n, n, n, "catalog:org/model:"},
        {"hf:org/model", Kind::Catalog, "hf:org/model", n, n, n, n, "catalog:hf:org/model"},
        {"org/model.gguf", Kind::HubRepo, "org/model.gguf", "org/model.gguf", n, n, n,
         "org/model.gguf"},
        {"org/model@dev/dir/file-q4.gguf", Kind::HubRepo, "org/model@dev/dir/file-q4.gguf",
         "org/model", "dev", "dir/file-q4.gguf", "file-q4.gguf", "org/model@dev/dir/file-q4.gguf"},
        {"org/model/file.gguf", Kind::HubRepo, "org/model/file.gguf", "org/model", n, "file.gguf",
         "file.gguf", "org/model/file.gguf"},
        {"org/model@/file.gguf", Kind::HubRepo, "org/model@/file.gguf", "org/model", "",
         "file.gguf", "file.gguf", "org/model@/file.gguf"},
        {"a//c", Kind::LocalFile, n, n, n, n, "c", n},
        {"./models/m.gguf", Kind::LocalFile, n, n, n, n, "m.gguf", n},
        {"/models/m.gguf", Kind::LocalFile, n, n, n, n, "m.gguf", n},
        {"../m.gguf", Kind::LocalFile, n, n, n, n, "m.gguf", n},
        {"/models/dir/", Kind::LocalFile, n, n, n, n, "dir", n},
        {"/models/..", Kind::LocalFile, n, n, n, n, n, n},
        {"/", Kind::LocalFile, n, n, n, n, n, n},
        {"m.gguf", Kind::LocalFile, n, n, n, n, "m.gguf", n},
        {"/org/model", Kind::LocalFile, n, n, n, n, "model", n},
        {url.c_str(), Kind::Url, url, n, n, n, "m-q4.gguf", url},
        {"http://host/", Kind::Url, "http://host/", n, n, n, "", "http://host/"},
        {"HTTPS://example.com/m.gguf", Kind::LocalFile, n, n, n, n, "m.gguf", n},
        {resolve.c_str(), Kind::HubRepo, "org/model@main/sub/x-Q4.gguf", "org/model", "main",
         "sub/x-Q4.gguf", "x-Q4.gguf", "org/model@main/sub/x-Q4.gguf"},
        {"HTTPS://HUGGINGFACE.CO/Org/M/resolve/v2/a.gguf?download=1", Kind::HubRepo,
         "Org/M@v2/a.gguf", "Org/M", "v2", "a.gguf", "a.gguf", "Org/M@v2/a.gguf"},
        {"llama-3-8b-instruct", Kind::Catalog, "llama-3-8b-instruct", n, n, n, n,
         "catalog:llama-3-8b-instruct"},
        {"a/b/", Kind::Catalog, "a/b/", n, n, n, n, "catalog:a/b/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto id = v::identity_from_model_source(c.source);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->source_kind, c.kind) << v::debug_name(id->source_kind);
        EXPECT_EQ(id->canonical_ref, c.canonical);
        EXPECT_EQ(id->repository, c.repository);
        EXPECT_EQ(id->revision, c.revision);
        EXPECT_EQ(id->artifact, c.artifact);
        EXPECT_EQ(id->local_file_name, c.file);
        if (c.hashed)
            EXPECT_EQ(id->identity_hash, sha(*c.hashed));
        else
            EXPECT_FALSE(id->identity_hash.has_value());
        EXPECT_EQ(id->model_name, "");
        EXPECT_FALSE(id->is_primary);
        EXPECT_FALSE(id->weights_digest.has_value());
    }
}

TEST(IdentityFromSource, BlankSourceGivesNothing) {
    for (const char* s : {"", "   ", "\t\n", "\xC2\xA0 \xE3\x80\x80"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(v::identity_from_model_source(s).has_value());
    }
}

TEST(RepoTail, ParsesBothOrdersAndRejectsEmptyParts) {
    struct Case {
        const char* tail;
        std::optional<v::ModelRefParts> expected;
    };
    const Case cases[] = {
        {"m", v::ModelRefParts{"m", std::nullopt, std::nullopt}},
        {"m@r", v::ModelRefParts{"m", "r", std::nullopt}},
        {"m:s", v::ModelRefParts{"m", std::nullopt, "s"}},
        {"m@r:s", v::ModelRefParts{"m", "r", "s"}},
        {"m:s@r", v::ModelRefParts{"m", "r", "s"}},
        {"m@r@x", v::ModelRefParts{"m", "r@x", std::nullopt}},
        {"m:s:t", v::ModelRefParts{"m", std::nullopt, "s:t"}},
        {"", v::ModelRefParts{"", std::nullopt, std::nullopt}},
        {"@r", std::nullopt},
        {"m@", std::nullopt},
        {":s", std::nullopt},
        {"m@:s", std::nullopt},
        {"m:@r", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(v::parse_repo_tail_selector_and_revision(c.tail), c.expected);
    }
}

TEST(Descriptors, PrimaryEntriesCarryTheInferredIdentity) {
    auto ds = v::infer_served_model_descriptors("b", {"a", "b", "c"}, std::string("org/model"),
                                                std::nullopt);
    ASSERT_EQ(ds.size(), 3u);
    for (int i : {0, 1}) {
        const auto& id = ds[i].identity;
        EXPECT_TRUE(id.is_primary);
        EXPECT_EQ(id.source_kind, Kind::HubRepo);
        EXPECT_EQ(id.repository, "org/model");
        EXPECT_EQ(id.identity_hash, sha("org/model"));
        // A hub reference names no file, so the served name stands in for it.
        EXPECT_EQ(id.local_file_name, id.model_name + ".gguf");
    }
    EXPECT_EQ(ds[0].identity.model_name, "a");
    EXPECT_EQ(ds[1].identity.model_name, "b");
    const auto& c = ds[2].identity;
    EXPECT_FALSE(c.is_primary);
    EXPECT_EQ(c.model_name, "c");
    EXPECT_EQ(c.source_kind, Kind::Unknown);
    EXPECT_EQ(c.local_file_name, "c.gguf");
    EXPECT_FALSE(c.repository || c.canonical_ref || c.identity_hash);
    for (const auto& d : ds) {
        EXPECT_FALSE(d.capabilities_known);
        EXPECT_EQ(d.capabilities, corvel_model_artifact::capabilities::ModelCapabilities{});
        EXPECT_FALSE(d.metadata || d.topology);
        EXPECT_TRUE(d.requires_.empty());
    }
}

TEST(Descriptors, WithoutSourceOrPathEveryEntryIsBare) {
    auto ds = v::infer_served_model_descriptors("x", {"x", "y"}, std::nullopt, std::nullopt);
    ASSERT_EQ(ds.size(), 2u);
    EXPECT_TRUE(ds[0].identity.is_primary);
    EXPECT_EQ(ds[0].identity.source_kind, Kind::Unknown);
    EXPECT_EQ(ds[0].identity.local_file_name, "x.gguf");
    EXPECT_FALSE(ds[1].identity.is_primary);
}

TEST(Descriptors, ModelPathDecidesWhenTheSourceGivesNothing) {
    struct Case {
        std::optional<std::string> source;
        std::filesystem::path path;
        std::string file;
    };
    const Case cases[] = {
        {std::string("   "), "/models/real-q4.gguf", "real-q4.gguf"},
        {std::nullopt, "/models/real-q4.gguf", "real-q4.gguf"},
        {std::nullopt, std::string("/models/bad-\xFF.gguf"), "primary.gguf"},
        {std::nullopt, "/models/..", "primary.gguf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto ds = v::infer_served_model_descriptors("primary", {"primary"}, c.source, c.path);
        ASSERT_EQ(ds.size(), 1u);
        EXPECT_EQ(ds[0].identity.source_kind, Kind::LocalFile);
        EXPECT_EQ(ds[0].identity.local_file_name, c.file);
        EXPECT_FALSE(ds[0].identity.identity_hash.has_value());
    }
    // A source that yields an identity wins over the path.
    auto ds = v::infer_served_model_descriptors("p", {"p"}, std::string("org/m"),
                                                std::filesystem::path("/x/y.gguf"));
    EXPECT_EQ(ds[0].identity.source_kind, Kind::HubRepo);
}

TEST(SourceKindWire, NumbersOneHigherAndReadsOutOfRangeAsUnknown) {
    for (auto k : {Kind::Catalog, Kind::HubRepo, Kind::LocalFile, Kind::Url, Kind::Unknown})
        EXPECT_EQ(v::source_kind_from_wire(v::source_kind_to_wire(k)), k);
    EXPECT_EQ(v::source_kind_to_wire(Kind::Catalog), 1);
    for (int w : {0, 6, -1, 100})
        EXPECT_EQ(v::source_kind_from_wire(w), Kind::Unknown);
}

TEST(Demand, MergeTakesTheLargerOfEachFieldWithoutAdding) {
    v::DemandMap local{{"m", {200, 3}}, {"only-local", {7, 7}}};
    v::DemandMap remote{{"m", {100, 5}}, {"new", {50, 2}}};
    v::merge_demand(local, remote);
    EXPECT_EQ(local["m"], (v::ModelDemand{200, 5}));
    EXPECT_EQ(local["new"], (v::ModelDemand{50, 2}));
    EXPECT_EQ(local["only-local"], (v::ModelDemand{7, 7}));
    EXPECT_EQ(local.size(), 3u);
}

TEST(Equality, MetadataWithNanNeverEqualsAndMemoryComparesAllFields) {
    v::ServedModelMetadata a;
    a.parameter_count_b = 7.0;
    EXPECT_EQ(a, a);
    v::ServedModelMetadata nan;
    nan.parameter_count_b = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(nan == nan);
    v::ServedModelMetadata b = a;
    b.active_expert_count = 2;
    EXPECT_FALSE(a == b);

    v::AdvertisedMemory m1{1, 2, 3, 4, 5, 6, std::nullopt};
    v::AdvertisedMemory m2 = m1;
    EXPECT_EQ(m1, m2);
    m2.system_ram_bytes = 0;
    EXPECT_FALSE(m1 == m2);
}

TEST(WorkloadClass, WireNamesRoundTrip) {
    for (int i = 0; i <= static_cast<int>(v::ModelWorkloadClass::Unknown); ++i) {
        auto c = static_cast<v::ModelWorkloadClass>(i);
        EXPECT_EQ(v::workload_class_from_wire(v::to_wire(c)), c);
    }
    EXPECT_EQ(v::to_wire(v::ModelWorkloadClass::DocumentOcr), "document_ocr");
    EXPECT_EQ(v::debug_name(v::ModelWorkloadClass::DocumentOcr), "DocumentOcr");
    EXPECT_FALSE(v::workload_class_from_wire("Embedding").has_value());
}

}  // namespace
