// The handle wrapper over the DOM.
#include "xmldoc.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks the handle wrapper on a small manifest: lookups by name, attributes, text, serialising,
// iteration, cut-off input and parsing from a path. The fixture gives each of its tests a newly
// parsed document, and the other tests build their own. Handles from lookups are freed by the test
// while the document is still alive, and the document goes before the text it was parsed from.
const char kManifest[] = "<?xml version=\"1.0\"?>\n"
                         "<Manifest version=\"2.1.0\">\n"
                         "  <Packages>\n"
                         "    <Package name=\"base\" file=\"base.tgz\">first</Package>\n"
                         "    <Note>n</Note>\n"
                         "    <Package name=\"switch\" file=\"sw.tgz\">second</Package>\n"
                         "    <Package name=\"camera\">third</Package>\n"
                         "  </Packages>\n"
                         "</Manifest>\n";

class XmlDoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The parser works in place and writes NULs into its buffer, so the constant is first
        // copied to writable memory.
        text_ = strdup(kManifest);
        doc_ = xml_parse_string(text_, strlen(text_));
        ASSERT_NE(doc_, nullptr);
    }
    void TearDown() override
    {
        // The document keeps a pointer to the text it was given, so it is freed before text_.
        xml_free(doc_);
        free(text_);
    }
    char *text_ = nullptr;
    xmldoc *doc_ = nullptr;
};

TEST_F(XmlDoc, ChildrenAttributesAndText)
{
    EXPECT_EQ(doc_->borrowed, 0);
    EXPECT_STREQ(xml_get_attr(doc_, "version"), "2.1.0");
    EXPECT_EQ(xml_get_attr(doc_, "missing"), nullptr);
    xmldoc *packages = xml_get_child(doc_, "Packages");
    ASSERT_NE(packages, nullptr);
    // A handle from a lookup is marked borrowed, while the one from parsing has 0 and owns the
    // tree.
    EXPECT_EQ(packages->borrowed, 1);
    xmldoc *first = xml_get_child(packages, "Package");
    xmldoc *last = xml_get_last_child(packages, "Package");
    ASSERT_TRUE(first && last);
    EXPECT_STREQ(xml_get_attr(first, "name"), "base");
    EXPECT_STREQ(xml_get_text(first), "first");
    EXPECT_STREQ(xml_get_attr(last, "name"), "camera");
    // The camera package has no file attribute, and that reads as NULL rather than as an empty
    // string.
    EXPECT_EQ(xml_get_attr(last, "file"), nullptr);
    EXPECT_EQ(xml_get_child(packages, "Nothing"), nullptr);
    EXPECT_EQ(xml_get_last_child(packages, "Nothing"), nullptr);
    EXPECT_EQ(xml_get_child(nullptr, "Packages"), nullptr);
    EXPECT_STREQ(xml_get_text(nullptr), "");
    char *s = xml_to_string(first);
    EXPECT_STREQ(s, "<Package name=\"base\" file=\"base.tgz\">first</Package>");
    free(s);
    // borrowed handles free only themselves: the document stays usable
    xml_free(first);
    xml_free(last);
    xml_free(packages);
    xmldoc *again = xml_get_child(doc_, "Packages");
    ASSERT_NE(again, nullptr);
    xml_free(again);
    xml_free(nullptr);
}

TEST_F(XmlDoc, ForEachChildInDocumentOrder)
{
    xmldoc *packages = xml_get_child(doc_, "Packages");
    std::vector<std::string> texts;
    xml_for_each_child_text(packages, "Package", &texts, [](void *ctx, const char *text) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(text);
        return 0;
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));

    struct Seen {
        std::vector<std::string> names;
        std::vector<const xmldoc *> handles;
    } seen;
    // This callback returns 1 and the one above returns 0, yet both see all three children: the
    // result does not cut the iteration short.
    xml_for_each_child(packages, "Package", &seen, [](void *ctx, xmldoc *child) {
        auto *s = static_cast<Seen *>(ctx);
        s->names.push_back(xml_get_attr(child, "name"));
        s->handles.push_back(child);
        EXPECT_EQ(child->borrowed, 1);
        return 1;
    });
    EXPECT_EQ(seen.names, (std::vector<std::string>{"base", "switch", "camera"}));
    // one handle on the caller's stack, reused for every child
    ASSERT_EQ(seen.handles.size(), 3u);
    // Only the addresses are compared. A callback that needs data after the loop has to copy it,
    // as names does.
    EXPECT_EQ(seen.handles[0], seen.handles[2]);
    xml_for_each_child(packages, "None", &seen, [](void *, xmldoc *) {
        ADD_FAILURE();
        return 0;
    });
    xml_for_each_child(packages, "Package", nullptr, nullptr);
    xml_free(packages);
}

TEST(XmlDocErrors, BrokenDocumentStillYieldsWhatWasParsed)
{
    std::string text = "<Manifest v='1'><Packages><Package name='a'/></Packages><Broken";
    // The vector has no terminating NUL, so the parser must rely on the length alone.
    std::vector<char> buf(text.begin(), text.end());
    xmldoc *doc = xml_parse_string(buf.data(), buf.size());
    ASSERT_NE(doc, nullptr);
    // The unfinished last tag leaves an error text in the document instead of making the parse
    // return NULL.
    EXPECT_STRNE(ezxml_error(doc->node), "");
    xmldoc *packages = xml_get_child(doc, "Packages");
    ASSERT_NE(packages, nullptr);
    xmldoc *pkg = xml_get_child(packages, "Package");
    ASSERT_NE(pkg, nullptr);
    EXPECT_STREQ(xml_get_attr(pkg, "name"), "a");
    xml_free(pkg);
    xml_free(packages);
    xml_free(doc);
}

TEST(XmlDocFiles, ParseFilename)
{
    char path[] = "/tmp/xmldoc_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kManifest, strlen(kManifest)), static_cast<ssize_t>(strlen(kManifest)));
    close(fd);
    xmldoc *doc = xml_parse_filename(path);
    ASSERT_NE(doc, nullptr);
    xmldoc *packages = xml_get_child(doc, "Packages");
    xmldoc *last = xml_get_last_child(packages, "Package");
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(xml_get_text(last), "third");
    xml_free(last);
    xml_free(packages);
    xml_free(doc);
    unlink(path);
    // With the file gone the same path yields NULL, as does a NULL path.
    EXPECT_EQ(xml_parse_filename(path), nullptr);
    EXPECT_EQ(xml_parse_filename(nullptr), nullptr);
}

} // namespace
