// Both test doubles of the agent's tests.
#pragma once

#include "internal/agent/agenttest/provider.h"
#include "internal/agent/agenttest/tools.h"
