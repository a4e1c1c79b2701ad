#include "ui/settings/data_collection.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::settings {
namespace {

TEST(DataCollectionMarker, ShownOnlyForTheLinkTextsAndEachPressFlipsIt) {
  EXPECT_FALSE(showsDataCollectionMarker(""));  // a normal start: no button
  EXPECT_FALSE(showsDataCollectionMarker("data_c011ecti0n"));
  EXPECT_TRUE(showsDataCollectionMarker("data_c011ecti0n_0ff"));
  EXPECT_TRUE(showsDataCollectionMarker("data_c011ecti0n_0n"));
  // After the "off" link: one press turns collection on, a second turns it off again.
  const auto first = toggleDataCollection("data_c011ecti0n_0ff");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (DataCollectionToggle{"data_c011ecti0n_0n", true}));
  const auto second = toggleDataCollection(first->next);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (DataCollectionToggle{"data_c011ecti0n_0ff", false}));
  EXPECT_FALSE(toggleDataCollection(""));
}

}  // namespace
}  // namespace tavo::ui::settings
