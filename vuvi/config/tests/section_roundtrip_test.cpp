// Every configuration section read from TOML, written back and read again: the written text is
// a fixed point (a second read and write gives it back byte for byte), it holds the section in
// the writer's layout, and the compact JSON text reads back to the same record.

#include <gtest/gtest.h>

#include "tarnet_config/model.hpp"
#include "tarnet_config/toml_io.hpp"

namespace {

using namespace tarnet_config;
using model::VuviConfig;

std::string write_toml(const VuviConfig& c) {
    auto t = toml_io::write_document(c.to_toml_table());
    EXPECT_TRUE(t.has_value());
    return t ? *t : std::string();
}

struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> blocks;  // texts the written document holds, in this order
    bool json = true;                 // the compact JSON text reads back to the same record
};

void check_round_trip(const Case& c) {
    SCOPED_TRACE(c.name);
    auto first = VuviConfig::from_toml_text(c.doc);
    ASSERT_TRUE(first) << first.error();
    std::string text = write_toml(*first);
    std::size_t at = 0;
    for (const auto& block : c.blocks) {
        auto found = text.find(block, at);
        ASSERT_NE(found, std::string::npos) << "missing:\n" << block << "\nin:\n" << text;
        at = found + block.size();
    }
    auto second = VuviConfig::from_toml_text(text);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(write_toml(*second), text);
    if (c.json) {
        auto back = VuviConfig::from_json_text(first->to_json_compact());
        ASSERT_TRUE(back) << back.error().render_tree();
        EXPECT_EQ(*back, *first);
    }
}

TEST(SectionRoundTripTest, RequestDefaults) {
    const Case cases[] = {
        {"all kinds of value",
         "[defaults.request_defaults]\nmax_tokens = 512\nstop = [\"a\", \"b\"]\ntemperature = "
         "0.7\nrepeat_last_n = -1\nmirostat_mode = \"2\"\nsamplers = [\"top_k\", "
         "\"temp\"]\nsampler_sequence = \"kt\"\nseed = -3\nignore_eos = "
         "false\nreasoning_format = \"deepseek\"\nreasoning_enabled = \"on\"\nreasoning_budget = "
         "1024\nchat_template_file = \"/t/chat.jinja\"\njinja = true\nprefill_assistant = "
         "\"Sure\"\nsystem_prompt = \"Be brief.\"\n"
         "[defaults.request_defaults.logit_bias]\n\"7\" = 2\n\"15\" = -1.5\n"
         "[defaults.request_defaults.dry]\nmultiplier = 0.8\nsequence_breakers = [\"\\n\", "
         "\":\"]\n[defaults.request_defaults.xtc]\nprobability = 0.5\nthreshold = 0.1\n",
         {"[defaults.request_defaults]\nmax_tokens = 512\nstop = [\"a\", \"b\"]\ntemperature = "
          "0.7\nrepeat_last_n = -1\nmirostat_mode = \"2\"\nsamplers = [\"top_k\", "
          "\"temp\"]\nsampler_sequence = \"kt\"\nseed = -3\nignore_eos = "
          "false\nreasoning_format = \"deepseek\"\nreasoning_enabled = \"on\"\nreasoning_budget = "
          "1024\nchat_template_file = \"/t/chat.jinja\"\njinja = true\nprefill_assistant = "
          "\"Sure\"\nsystem_prompt = \"Be brief.\"\n\n"
          "[defaults.request_defaults.dry]\nmultiplier = 0.8\nsequence_breakers = [\"\\n\", "
          "\":\"]\n\n[defaults.request_defaults.xtc]\nprobability = 0.5\nthreshold = 0.1\n\n"
          "[defaults.request_defaults.logit_bias]\n15 = -1.5\n7 = 2\n"}},
        {"a present table with nothing set",
         "[defaults.request_defaults]\n",
         {"[defaults.request_defaults]\n\n[runtime]"}},
        {"the reserved table, the word forms and a table prefill",
         "[defaults.request_defaults]\nmirostat_mode = 2\nreasoning_enabled = "
         "true\nreasoning_budget = \"high\"\n[defaults.request_defaults.adaptive]\n"
         "[defaults.request_defaults.prefill_assistant]\nrole = \"assistant\"\n",
         {"[defaults.request_defaults]\nmirostat_mode = 2\nreasoning_enabled = "
          "true\nreasoning_budget = \"high\"\n\n[defaults.request_defaults.adaptive]\n\n"
          "[defaults.request_defaults.prefill_assistant]\nrole = \"assistant\"\n"}},
        // A row's request defaults cannot come back from JSON, whose unset keys are null.
        {"a model row's table",
         "[[models]]\nmodel = \"org/m:Q4\"\n[models.request_defaults]\ntop_k = 40\ngrammar = "
         "\"root ::= x\"\n",
         {"[[models]]\nmodel = \"org/m:Q4\"\n\n[models.request_defaults]\ntop_k = 40\ngrammar = "
          "\"root ::= x\"\n"},
         false},
    };
    for (const auto& c : cases)
        check_round_trip(c);
}

TEST(SectionRoundTripTest, SpeculationStageServingMultimodalAndAdvanced) {
    const Case cases[] = {
        {"speculative",
         "[defaults.speculative]\nstrategy = \"draft\"\nmode = \"draft\"\ndraft_model = "
         "\"org/draft:Q4_K_M\"\ndraft_max_tokens = 16\ndraft_min_tokens = "
         "2\ndraft_acceptance_threshold = 0.6\ndraft_gpu_layers = -1\ndraft_cache_type_k = "
         "\"q8_0\"\nngram_min = 2\nngram_max = 4\nverify_window_runahead_tokens = \"auto\"\ngate "
         "= \"auto\"\ngate_min_window_s = 2\nspec_default = true\n",
         {"[defaults.speculative]\nstrategy = \"draft\"\nmode = \"draft\"\ndraft_model = "
          "\"org/draft:Q4_K_M\"\ndraft_max_tokens = 16\ndraft_min_tokens = "
          "2\ndraft_acceptance_threshold = 0.6\ndraft_gpu_layers = -1\ndraft_cache_type_k = "
          "\"q8_0\"\nngram_min = 2\nngram_max = 4\nverify_window_runahead_tokens = "
          "\"auto\"\ngate = \"auto\"\ngate_min_window_s = 2\nspec_default = true\n"}},
        {"the legacy draft path keeps its key",
         "[[models]]\nmodel = \"org/m:Q4\"\n[models.speculative]\ndraft_model_path = "
         "\"/models/draft.gguf\"\nverify_window_runahead_tokens = 8\n",
         {"[models.speculative]\ndraft_model_path = "
          "\"/models/draft.gguf\"\nverify_window_runahead_tokens = 8\n"}},
        {"stage serving",
         "[defaults.corvel]\nsource_policy = \"local-required\"\nlifecycle_startup_timeout_ms = "
         "5000\nlifecycle_health_interval_ms = 250\nprefill_chunking = "
         "\"schedule\"\nprefill_chunk_schedule = \"512,1024\"\nactivation_codec = "
         "\"bf16\"\nopenai_frontend_mode = {}\n",
         {"[defaults.corvel]\nsource_policy = \"local-required\"\nlifecycle_startup_timeout_ms = "
          "5000\nlifecycle_health_interval_ms = 250\nprefill_chunking = "
          "\"schedule\"\nprefill_chunk_schedule = \"512,1024\"\nactivation_codec = "
          "\"bf16\"\n\n[defaults.corvel.openai_frontend_mode]\n"}},
        {"multimodal and the legacy projector of a row",
         "[defaults.multimodal]\nmmproj = \"/m/proj.gguf\"\nmmproj_offload = "
         "\"auto\"\nimage_min_tokens = 64\nimage_max_tokens = 1024\nmedia_marker = "
         "\"<media>\"\nbatch_max_tokens = 4096\nglm_dsa_policy = \"v1\"\ngeneration_signal_window "
         "= 32\n[[models]]\nmodel = \"org/m:Q4\"\nmmproj = \"/m/p2.gguf\"\n",
         {"[defaults.multimodal]\nmmproj = \"/m/proj.gguf\"\nmmproj_offload = "
          "\"auto\"\nimage_min_tokens = 64\nimage_max_tokens = 1024\nmedia_marker = "
          "\"<media>\"\nbatch_max_tokens = 4096\nglm_dsa_policy = "
          "\"v1\"\ngeneration_signal_window = 32\n",
          "[[models]]\nmodel = \"org/m:Q4\"\nmmproj = \"/m/p2.gguf\"\n\n[models.hardware]\nmmproj "
          "= \"/m/p2.gguf\"\nlora_adapters = []\ncontrol_vectors = "
          "[]\n\n[models.multimodal]\nmmproj = \"/m/p2.gguf\"\n"}},
        {"retired and reserved multimodal keys keep their values",
         "[defaults.multimodal]\nimage_marker = \"<img>\"\nembeddings = true\npooling = "
         "\"mean\"\n[defaults.multimodal.vocoder]\nmodel = \"v\"\n",
         {"[defaults.multimodal]\nimage_marker = \"<img>\"\nembeddings = true\npooling = "
          "\"mean\"\n\n[defaults.multimodal.vocoder]\nmodel = \"v\"\n"}},
        {"advanced server overrides",
         "[defaults.advanced.server]\nalias = \"fast\"\nport = 8080\n[[models]]\nmodel = "
         "\"org/m:Q4\"\n[models.advanced]\n",
         {"[defaults.advanced.server]\nport = 8080\nalias = \"fast\"\n",
          "[[models]]\nmodel = \"org/m:Q4\"\n\n[models.advanced]\n"}},
    };
    for (const auto& c : cases)
        check_round_trip(c);
}

TEST(SectionRoundTripTest, HardwareThroughputAndGpu) {
    const Case cases[] = {
        {"gpu",
         "[gpu]\nassignment = \"pinned\"\nparallel = 2\nhost_ram_offload = true\n",
         {"[gpu]\nassignment = \"pinned\"\nparallel = 2\nhost_ram_offload = true\n"}},
        {"hardware",
         "[defaults.hardware]\ndevice = \"cuda:0\"\ngpu_layers = \"auto\"\nstage_layer_start = "
         "0\nstage_layer_end = 20\ncpu_moe = true\nn_cpu_moe = 4\nfit_target_mib = "
         "1024\nsafety_margin_gb = 1.5\nhf_repo = \"org/repo\"\nhf_file = \"m.gguf\"\nmmap = "
         "\"auto\"\nmlock = true\nlora_adapters = [\"/l/a.gguf\"]\nmodel_runtime = "
         "\"cuda\"\ntensor_split = [0.5, 0.5]\nsplit_mode = \"row\"\n",
         {"[defaults.hardware]\nmodel_runtime = \"cuda\"\ndevice = \"cuda:0\"\ngpu_layers = "
          "\"auto\"\nstage_layer_start = 0\nstage_layer_end = 20\ntensor_split = [0.5, "
          "0.5]\nsplit_mode = \"row\"\ncpu_moe = true\nn_cpu_moe = 4\nfit_target_mib = "
          "1024\nsafety_margin_gb = 1.5\nhf_repo = \"org/repo\"\nhf_file = "
          "\"m.gguf\"\nlora_adapters = [\"/l/a.gguf\"]\ncontrol_vectors = []\nmmap = "
          "\"auto\"\nmlock = true\n"}},
        {"tensor split as text",
         "[defaults.hardware]\ntensor_split = \"3,1\"\n",
         {"[defaults.hardware]\ntensor_split = \"3,1\"\nlora_adapters = []\ncontrol_vectors = "
          "[]\n"}},
        {"throughput",
         "[defaults.throughput]\nparallel = 4\ncontinuous_batching = "
         "\"auto\"\npipeline_decode_groups = 2\nlast_stage_decode_batch = true\nthreads = "
         "8\nthreads_batch = 16\ntuning_profile = \"saver\"\npoll = true\ncpu_affinity = "
         "[\"0-3\"]\n",
         {"[defaults.throughput]\nparallel = 4\ncontinuous_batching = "
          "\"auto\"\npipeline_decode_groups = 2\nlast_stage_decode_batch = true\nthreads = "
          "8\nthreads_batch = 16\npoll = true\ncpu_affinity = [\"0-3\"]\ntuning_profile = "
          "\"saver\"\n"}},
        {"legacy flat keys of the defaults",
         "[defaults]\ngpu_id = \"1\"\nparallel = 3\n",
         {"[defaults.hardware]\ndevice = \"1\"\nlora_adapters = []\ncontrol_vectors = "
          "[]\n\n[defaults.throughput]\nparallel = 3\n"}},
    };
    for (const auto& c : cases)
        check_round_trip(c);
}

TEST(SectionRoundTripTest, ModelFitPrefixCacheAndTopology) {
    const Case cases[] = {
        {"model fit",
         "[defaults.model_fit]\nctx_size = 8192\nbatch = 1024\nubatch = 256\ncache_type_k = "
         "\"q8_0\"\ncache_type_v = \"f16\"\nkv_offload = true\nkv_unified = "
         "\"auto\"\ncache_ram_mib = 2048\ncache_idle_slots = 2\nprompt_cache = true\nswa_full = "
         "false\nflash_attention = \"enabled\"\n[defaults.model_fit.prefix_cache]\nenabled = "
         "true\nmax_entries = 64\nmax_bytes = 1073741824\nmin_tokens = 32\n",
         {"[defaults.model_fit]\nctx_size = 8192\nbatch = 1024\nubatch = 256\ncache_type_k = "
          "\"q8_0\"\ncache_type_v = \"f16\"\nkv_offload = true\nkv_unified = "
          "\"auto\"\ncache_ram_mib = 2048\ncache_idle_slots = 2\nprompt_cache = true\nswa_full = "
          "false\nflash_attention = \"enabled\"\n\n[defaults.model_fit.prefix_cache]\nenabled = "
          "true\nmax_entries = 64\nmax_bytes = 1073741824\nmin_tokens = 32\n"}},
        {"legacy flat keys of a row",
         "[[models]]\nmodel = \"org/m:Q4\"\nctx_size = 4096\nbatch = 512\nflash_attention = "
         "\"disabled\"\ngpu_id = \"0\"\nparallel = 2\n",
         {"[[models]]\nmodel = \"org/m:Q4\"\nctx_size = 4096\ngpu_id = \"0\"\nparallel = "
          "2\nbatch = 512\nflash_attention = \"disabled\"\n\n[models.model_fit]\nctx_size = "
          "4096\nbatch = 512\nflash_attention = \"disabled\"\n\n[models.hardware]\ndevice = "
          "\"0\"\nlora_adapters = []\ncontrol_vectors = []\n\n[models.throughput]\nparallel = "
          "2\n"}},
        {"topology",
         "[[models]]\nmodel = \"org/m@abc123:Q4\"\n[models.topology]\nmode = "
         "\"locked\"\nmanifest_sha256 = "
         "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"\n"
         "[[models.topology.stages]]\nlayer_start = 0\nlayer_end = 10\nnode = { endpoint_id = "
         "\"e1\" }\n[[models.topology.stages]]\nlayer_start = 10\nlayer_end = 20\nnode = { "
         "hostname = \"h2\" }\n",
         {"[models.topology]\nmode = \"locked\"\nmanifest_sha256 = "
          "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"\n\n"
          "[[models.topology.stages]]\nlayer_start = 0\nlayer_end = "
          "10\n\n[models.topology.stages.node]\nendpoint_id = \"e1\"\n\n"
          "[[models.topology.stages]]\nlayer_start = 10\nlayer_end = "
          "20\n\n[models.topology.stages.node]\nhostname = \"h2\"\n"}},
    };
    for (const auto& c : cases)
        check_round_trip(c);
}

TEST(SectionRoundTripTest, ModelEntriesAndPlugins) {
    const Case cases[] = {
        {"a provider row",
         "[[models]]\nmodel = \"whisper\"\nprovider = \"audio\"\nvariant = \"int8\"\n"
         "[models.options]\nbeam = 5\n[models.request_defaults]\nlanguage = \"en\"\n"
         "[models.lifecycle]\nload = \"on_demand\"\nidle_timeout_secs = 600\n[models.source]\n"
         "repo = \"org/whisper\"\nrevision = \"v2\"\n",
         {"[[models]]\nmodel = \"whisper\"\nprovider = \"audio\"\nvariant = "
          "\"int8\"\n\n[models.options]\nbeam = 5\n\n[models.request_defaults]\nlanguage = "
          "\"en\"\n\n[models.lifecycle]\nload = \"on_demand\"\nidle_timeout_secs = 600\nprefetch "
          "= true\n\n[models.source]\nrepo = \"org/whisper\"\nrevision = \"v2\"\n"}},
        {"a plugin with bindings, grant, settings and start-up",
         "[[plugin]]\nname = \"scribe\"\nenabled = true\nallow_peer_blocks = false\ncommand = "
         "\"/opt/scribe\"\nargs = [\"--fast\"]\nmodels = [\"whisper\"]\n"
         "[[plugin.operation_bindings]]\nname = \"store\"\nprovider = \"blobs\"\nprofile = "
         "\"default\"\nsetup_operation = \"open\"\nsetup_input_json = \"{}\"\noperations = "
         "[\"put\", \"get\"]\n[plugin.openai_exchange_grant]\nendpoints = "
         "[\"chat_completions\"]\nphases = [\"request_received\"]\nadmission = "
         "true\ndeadline_ms = 500\nmax_body_bytes = 1024\nmax_queue_bytes = 4096\nmax_in_flight "
         "= 4\nfailure_policy = \"required\"\n[plugin.settings]\nz = 1\na = \"x\"\n"
         "[plugin.startup]\nconnect_timeout_secs = 5\nlazy_start = true\n",
         {"[[plugin]]\nname = \"scribe\"\nenabled = true\nallow_peer_blocks = false\ncommand = "
          "\"/opt/scribe\"\nargs = [\"--fast\"]\nmodels = [\"whisper\"]\n\n"
          "[[plugin.operation_bindings]]\nname = \"store\"\nprovider = \"blobs\"\nprofile = "
          "\"default\"\nsetup_operation = \"open\"\nsetup_input_json = \"{}\"\noperations = "
          "[\"put\", \"get\"]\n\n[plugin.openai_exchange_grant]\nendpoints = "
          "[\"chat_completions\"]\nphases = [\"request_received\"]\nrequest_body = "
          "false\neffective_request_body = false\nresponse_body = false\nheaders = "
          "[]\nadmission = true\nmetadata = false\nread_identity_bundle = "
          "false\ndelegate_signing_key = false\nsigning_scopes = []\nmax_delegation_ttl_secs = "
          "0\ndeadline_ms = 500\nmax_body_bytes = 1024\nmax_queue_bytes = 4096\nmax_in_flight = "
          "4\nfailure_policy = \"required\"\n\n[plugin.settings]\na = \"x\"\nz = 1\n\n"
          "[plugin.startup]\nconnect_timeout_secs = 5\noptional = false\nlazy_start = true\n"}},
    };
    for (const auto& c : cases)
        check_round_trip(c);
}

TEST(SectionRoundTripTest, LoggingAndRuntime) {
    const Case cases[] = {
        {"logging",
         "[logging]\nenabled = false\napplication_state_root = \"/var/lib/node\"\n"
         "summary_line_limit = 100\nreplay_capacity = 64\n[logging.artifact]\ncapture_mode = "
         "\"redacted_artifacts\"\n[logging.webhook]\nenabled = true\nurl = "
         "\"https://hooks.example.com/in\"\nmax_attempts = 5\n[logging.audit]\nenabled = "
         "true\nlog_path = \"/var/log/audit.jsonl\"\nlog_level = \"warn\"\nmax_files = 3\n",
         {"[logging]\nenabled = false\napplication_state_root = "
          "\"/var/lib/node\"\nsummary_line_limit = 100\nevent_buffer_size = "
          "10000\nretention_ttl_secs = 129600\nretention_max_rows = 100000\nreplay_capacity = "
          "64\nqueue_capacity = 4096\nexport_limit_bytes = 5242880\ncleanup_cadence_secs = "
          "3600\n\n[logging.artifact]\ncapture_mode = \"redacted_artifacts\"\nbyte_limit_bytes = "
          "262144\naggregate_limit_bytes = 8388608\n\n[logging.webhook]\nenabled = true\nurl = "
          "\"https://hooks.example.com/in\"\nmax_attempts = 5\ntimeout_secs = "
          "15\ndead_letter_retention_secs = 259200\n\n[logging.audit]\nenabled = true\nlog_path = "
          "\"/var/log/audit.jsonl\"\nlog_level = \"warn\"\nmax_files = 3\n"}},
        {"runtime",
         "[runtime]\ndebug = true\nmode = \"on_demand\"\nlifecycle_log_parser = "
         "\"disabled\"\ndrain_timeout_secs = 10\nreconcile_model_targets = true\n"
         "[runtime.activity]\nenabled = true\nresponse = \"pause_all\"\nadvertisement = "
         "\"none\"\n[runtime.native_runtime]\nvuvi_version = \"0.79.0\"\nselection = "
         "\"cuda12\"\ndownload = false\n[runtime.kv_cache.disk]\nmode = \"fixed\"\nbudget_mib = "
         "4096\ncodec = \"cachegen\"\n",
         {"[runtime]\ndebug = true\nlisten_all = false\nmode = "
          "\"on_demand\"\nstartup_failure_policy = \"best_effort\"\nlifecycle_log_parser = "
          "\"disabled\"\ndrain_timeout_secs = 10\ndrain_timeout_max_secs = "
          "300\nreconcile_model_targets = true\n",
          "[runtime.activity]\nenabled = true\nidle_after_secs = 300\npoll_interval_secs = "
          "5\nresume_debounce_secs = 30\nresponse = \"pause_all\"\nadvertisement = "
          "\"none\"\n\n[runtime.native_runtime]\nvuvi_version = \"0.79.0\"\nselection = "
          "\"cuda12\"\ndownload = false\n\n[runtime.kv_cache.disk]\nmode = "
          "\"fixed\"\nbudget_mib = 4096\ncodec = \"cachegen\"\n"}},
    };
    for (const auto& c : cases)
        check_round_trip(c);
}

}  // namespace
