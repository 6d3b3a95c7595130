#pragma once
// The panel's tests use the tree's one temporary-folder helper.

#include "core/testing/temp_dir.h"

namespace talvik::admin::testing {

using TempDir = core::testing::TempDir;

}  // namespace talvik::admin::testing
