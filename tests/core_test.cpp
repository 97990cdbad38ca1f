#include <gtest/gtest.h>
#include "core/records.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/saturating.hpp"
TEST(Core, Compiles) { EXPECT_EQ(orvix::new_uuid_v4().size(), 36u); }
