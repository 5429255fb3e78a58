// Camera programs take the XML interface from the common library.
#include "ezxml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

TEST(CamcoreXml, ParsesAndWritesThroughTheLibrary)
{
    std::string doc = "<config><unit id=\"C1\">officer &amp; unit</unit></config>";
    // The parser works inside this buffer and the nodes point into it, so doc must be writable and
    // outlive xml.
    ezxml_t xml = ezxml_parse_str(&doc[0], doc.size());
    ASSERT_NE(xml, nullptr);
    EXPECT_STREQ(ezxml_error(xml), "");
    ezxml_t unit = ezxml_child(xml, "unit");
    ASSERT_NE(unit, nullptr);
    EXPECT_STREQ(ezxml_attr(unit, "id"), "C1");
    EXPECT_STREQ(unit->text, "officer & unit");
    ezxml_free(xml);

    ezxml_t built = ezxml_new("deviceMetrics");
    ezxml_set_txt(ezxml_add_child(built, "battery", 0), "87");
    // The library allocates this string for the caller, so it is released with free, apart from
    // the tree.
    char *text = ezxml_toxml(built);
    EXPECT_STREQ(text, "<deviceMetrics><battery>87</battery></deviceMetrics>");
    free(text);
    ezxml_free(built);
}
