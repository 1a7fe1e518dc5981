// Test helper: a call that must fail with the containers' bad-index exception.
#pragma once

#include <gtest/gtest.h>

#include "ToolsModule/XException.h"

// Expects the statement to throw a registered CXInvalidArgException and frees
// it through the thread's registry, as a guarded block would.
#define EXPECT_INVALID_ARG(statement)                                       \
    do {                                                                    \
        EXPECT_THROW(statement, ::kelvane::CXInvalidArgException*);         \
        ::kelvane::XDeleteThreadException();                                \
    } while (0)
