// Both test doubles of the agent's tests.
#pragma once

#include "engine/agent/agenttest/provider.h"
#include "engine/agent/agenttest/tools.h"
