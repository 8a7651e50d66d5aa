#include "nomvel/app/work_lead/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lead_records_test {

using namespace nomvel::app::work_lead;
namespace collection = nomvel::core::work::collection;

collection::WorkBrowseCollection shape_of(std::size_t columns) {
  collection::WorkBrowseCollection shape{"Stays", {}, 12};
  for (std::size_t i = 0; i < columns; ++i) {
    shape.columns.push_back(
        {"c" + std::to_string(i), collection::browse_value::Text{}, false, collection::WorkBrowseExtraction::Generate});
  }
  return shape;
}

TEST(SiteRecordsShapes, OneEntryPerHostAndColumnsUpToThirtyTwo) {
  std::vector<SiteRecordsShape> shapes;
  remember_site_records_shape(shapes, "www.a.example", shape_of(2));
  remember_site_records_shape(shapes, "A.example", shape_of(2));
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].host, "a.example");
  remember_site_records_shape(shapes, "a.example", shape_of(3));
  EXPECT_EQ(shapes.size(), 2u);
  // A column that differs only in being required is another shape.
  collection::WorkBrowseCollection required = shape_of(2);
  required.columns[1].required = true;
  remember_site_records_shape(shapes, "www.www.a.example", required);
  EXPECT_EQ(shapes.size(), 3u);
  for (std::size_t i = shapes.size(); i < kSiteRecordsShapesKept; ++i) {
    remember_site_records_shape(shapes, "s" + std::to_string(i) + ".example", shape_of(1));
  }
  ASSERT_EQ(shapes.size(), 32u);
  remember_site_records_shape(shapes, "new.example", shape_of(1));
  EXPECT_EQ(shapes.size(), 32u);
  EXPECT_EQ(shapes.back().host, "s31.example");
}

}  // namespace lead_records_test
