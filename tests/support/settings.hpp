#pragma once
// Breaking the settings table, to see what commands do when a settings write fails.

#include <gtest/gtest.h>

#include <string>

#include "store/queries.hpp"
#include "store/store.hpp"

namespace orvix::test_support {

// Makes every later settings write fail; returns the error such a write gives.
inline std::string break_settings(Store& store) {
    auto conn = store.connection();
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto dropped = (*conn)->exec("DROP TABLE meta;");
    EXPECT_TRUE(dropped) << dropped.error().display();
    auto written = meta_set(store, "probe", "x");
    EXPECT_FALSE(written);
    return written ? std::string() : written.error().display();
}

}  // namespace orvix::test_support
