// The small shared types of the OpenAI-style requests and answers.
#pragma once

#include "corvel_inference_api/common/agent_session.hpp"
#include "corvel_inference_api/common/reasoning.hpp"
#include "corvel_inference_api/common/stop.hpp"
#include "corvel_inference_api/common/usage.hpp"
