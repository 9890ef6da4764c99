// A configuration file with every section set away from its defaults: it loads, validates
// without a finding, saves, and loads back to the same configuration; saving that again writes
// the same bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/testing/temp_dir.hpp"
#include "tarnet_config/store.hpp"
#include "tarnet_config/validate.hpp"

namespace {

using namespace tarnet_config;

const char* kEverySection = R"(version = 1

[gpu]
assignment = "pinned"
parallel = 2
host_ram_offload = true

[vuvi_requirements]
min_node_version = "0.70.0"
max_node_version = "v0.79.0"
min_protocol_version = 3
max_protocol_version = 5
require_release_attestation = true
require_signed_gossip = true
release_signer_keys = ["ed25519:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"]

[owner_control]
bind = "127.0.0.1:7447"
advertise_addr = "10.0.0.5:7447"

[telemetry]
enabled = true
service_name = "node-1"
endpoint = "http://127.0.0.1:4317"
export_interval_secs = 30
queue_size = 512
prompt_shape_metrics = true

[telemetry.headers]
authorization = "Bearer x"

[telemetry.metrics]
endpoint = "http://127.0.0.1:4318"

[analytics]
enabled = false

[updates]
check = false

[logging]
enabled = true
application_state_root = "/var/lib/tarnet-whole-config-test"
summary_line_limit = 1024
event_buffer_size = 5000
retention_ttl_secs = 7200
retention_max_rows = 5000
replay_capacity = 256
queue_capacity = 1024
export_limit_bytes = 1048576
cleanup_cadence_secs = 600

[logging.artifact]
capture_mode = "redacted_artifacts"
byte_limit_bytes = 4096
aggregate_limit_bytes = 1048576

[logging.webhook]
enabled = true
url = "https://hooks.example.com/node"
max_attempts = 5
timeout_secs = 10
dead_letter_retention_secs = 7200

[logging.audit]
enabled = true
log_path = "/var/log/tarnet-audit.jsonl"
log_format = "json_lines"
log_level = "warn"
max_file_size_mb = 50
max_files = 4

[defaults.model_fit]
ctx_size = 8192
batch = 1024
ubatch = 512
cache_type_k = "q8_0"
cache_type_v = "q8_0"
kv_offload = true
cache_ram_mib = 1024
cache_idle_slots = 1
prompt_cache = true
swa_full = true
flash_attention = "enabled"

[defaults.model_fit.prefix_cache]
enabled = true
max_entries = 32
max_bytes = 268435456
min_tokens = 64
shared_stride_tokens = 128
shared_record_limit = 16

[defaults.hardware]
device = "cuda:0"
gpu_layers = -1
cpu_moe = "auto"
n_cpu_moe = 2
fit_target_mib = 512
safety_margin_gb = 0.5
mmap = false
mlock = true

[defaults.throughput]
parallel = 4
continuous_batching = true
pipeline_decode_groups = 2
last_stage_decode_batch = "auto"
threads = 8
threads_batch = 8
tuning_profile = "balanced"

[defaults.corvel]
source_policy = "fallback"
lifecycle_startup_timeout_ms = 30000
lifecycle_health_interval_ms = 500
prefill_chunking = "fixed"
prefill_chunk_size = 512
activation_codec = "bf16"

[defaults.speculative]
mode = "draft"
draft_model = "org/draft:Q4_K_M"
draft_selection_policy = "manual"
pairing_fault = "fail_closed"
draft_max_tokens = 16
draft_min_tokens = 2
draft_acceptance_threshold = 0.7
draft_threads = 4
verify_window_min_tokens = 2
verify_window_max_tokens = 8
verify_window_pipeline_depth = 2
verify_window_runahead_tokens = 16
ngram_fallback = "none"

[defaults.request_defaults]
max_tokens = 2048
stop = ["</s>"]
temperature = 0.6
top_p = 0.9
top_k = 40
min_p = 0.05
repeat_penalty = 1.1
repeat_last_n = 128
presence_penalty = 0.1
mirostat_mode = "disabled"
samplers = ["penalties", "top_k", "temperature"]
seed = 42
reasoning_format = "deepseek"
reasoning_enabled = "auto"
reasoning_budget = "medium"
jinja = true
system_prompt = "You are helpful."

[defaults.request_defaults.dry]
multiplier = 0.5
base = 1.75
allowed_length = 2
penalty_last_n = 256
sequence_breakers = ["\n"]

[defaults.request_defaults.xtc]
probability = 0.1
threshold = 0.2

[defaults.multimodal]
mmproj_offload = true
image_min_tokens = 64
image_max_tokens = 2048
media_marker = "<__media__>"
batch_max_tokens = 8192
glm_dsa_policy = "auto"
generation_signal_window = 64

[defaults.advanced.server]
alias = "house-model"

[runtime]
debug = true
listen_all = true
mode = "on_demand"
startup_failure_policy = "fail_fast"
lifecycle_log_parser = "enabled"
drain_timeout_secs = 60
drain_timeout_max_secs = 600
reconcile_model_targets = true
reconcile_model_target_demand_upgrades = true
model_target_demand_upgrade_min_requests = 5
model_target_demand_upgrade_max_age_secs = 1800

[runtime.activity]
enabled = true
idle_after_secs = 120
poll_interval_secs = 2
resume_debounce_secs = 10
response = "reduce_priority"
advertisement = "availability_only"

[runtime.native_runtime]
vuvi_version = "0.79.0"
corvel_abi = "corvel-abi-7"
selection = "cuda12"
download = false

[runtime.kv_cache.disk]
mode = "fixed"
directory = "/var/cache/tarnet-kv"
budget_mib = 4096
minimum_free_mib = 2048
codec = "cachegen"

[[models]]
model = "org/main@abc123:Q4_K_M"

[models.model_fit]
ctx_size = 16384

[models.hardware]
device = "cuda:1"
stage_layer_start = 0
stage_layer_end = 32

[models.throughput]
parallel = 2

[models.topology]
mode = "locked"
manifest_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

[[models.topology.stages]]
layer_start = 0
layer_end = 16
node = { endpoint_id = "peer-a" }

[[models.topology.stages]]
layer_start = 16
layer_end = 32
node = { hostname = "gpu-box" }

[models.corvel]
prefill_chunking = "schedule"
prefill_chunk_schedule = "256,512,1024"

[models.speculative]
mode = "disabled"

[models.request_defaults]
temperature = 0.2
grammar = "root ::= answer"

[models.multimodal]
mmproj = "/models/main-mmproj.gguf"

[models.advanced.server]
alias = "main"

[[models]]
model = "whisper-large"
provider = "audio"
variant = "int8"

[models.options]
beam_size = 5

[models.request_defaults]
language = "en"

[models.lifecycle]
load = "on_demand"
idle_timeout_secs = 900
prefetch = false

[models.source]
repo = "org/whisper"
revision = "v3"

[[plugin]]
name = "audio"
enabled = true
web_ui_enabled = true
web_ui_primary_tab = false
allow_peer_blocks = true
allow_inference_observation = true
command = "/opt/plugins/audio"
args = ["--quiet"]
models = ["whisper-large"]

[[plugin.operation_bindings]]
name = "blob-store"
provider = "blobs"
profile = "default"
setup_operation = "open"
setup_input_json = "{}"
operations = ["put", "get"]

[plugin.openai_exchange_grant]
endpoints = ["chat_completions", "responses"]
phases = ["request_received", "exchange_finished"]
request_body = true
headers = ["x-request-id"]
admission = true
metadata = true
deadline_ms = 2000
max_body_bytes = 65536
max_queue_bytes = 1048576
max_in_flight = 8
failure_policy = "required"

[plugin.settings]
level = 3

[plugin.startup]
connect_timeout_secs = 10
init_timeout_secs = 20
optional = true
lazy_start = true

[[plugin]]
name = "blobs"
url = "http://127.0.0.1:9100/v1"
)";

TEST(WholeConfigTest, EverySectionLoadsValidatesSavesAndReloads) {
    support::testing::TempDir dir;
    auto first_file = dir.path() / "first.toml";
    std::ofstream(first_file) << kEverySection;
    auto loaded = store::load_config(first_file);
    ASSERT_TRUE(loaded) << loaded.error().render();
    auto ds = validate::validate_config_diagnostics(*loaded);
    EXPECT_TRUE(ds.empty()) << diagnostic::legacy_validation_error_text(ds);

    // Nothing of a section is left at its default.
    const auto& c = *loaded;
    EXPECT_NE(c.gpu, model::GpuConfig{});
    EXPECT_NE(c.logging, model::LoggingConfig{});
    EXPECT_NE(c.runtime, model::RuntimeConfig{});
    ASSERT_TRUE(c.defaults);
    EXPECT_TRUE(c.defaults->model_fit && c.defaults->hardware && c.defaults->throughput
                && c.defaults->corvel && c.defaults->speculative && c.defaults->request_defaults
                && c.defaults->multimodal && c.defaults->advanced);
    ASSERT_EQ(c.models.size(), 2u);
    EXPECT_TRUE(c.models[0].topology);
    EXPECT_EQ(c.models[1].provider, "audio");
    ASSERT_EQ(c.plugins.size(), 2u);
    EXPECT_TRUE(c.plugins[0].openai_exchange_grant);

    auto second_file = dir.path() / "second.toml";
    ASSERT_TRUE(store::ConfigStore(second_file).save(c));
    auto reloaded = store::load_config(second_file);
    ASSERT_TRUE(reloaded) << reloaded.error().render();
    model::VuviConfig expected = c;
    expected.source_directory = reloaded->source_directory;
    EXPECT_EQ(*reloaded, expected);

    auto third_file = dir.path() / "third.toml";
    ASSERT_TRUE(store::ConfigStore(third_file).save(*reloaded));
    auto bytes = [](const std::filesystem::path& p) {
        std::ostringstream s;
        s << std::ifstream(p).rdbuf();
        return s.str();
    };
    EXPECT_EQ(bytes(third_file), bytes(second_file));
}

}  // namespace
