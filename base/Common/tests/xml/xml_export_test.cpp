// A library loaded at run time takes xml_parse_string, xml_get_child,
// xml_get_attr and xml_free from this program (linked with zel_export_xml),
// which never calls them itself.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

extern "C" {
// Declared here only to compare addresses; this file never calls them.
struct xmldoc;
// C linkage keeps these names unmangled, so they match the strings given to dlsym below.
xmldoc *xml_parse_string(char *, size_t);
xmldoc *xml_get_child(xmldoc *, const char *);
const char *xml_get_attr(xmldoc *, const char *);
void xml_free(xmldoc *);
}

namespace {

class Plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW binds every function at load time, so a name the host does not export fails
        // here with a dlerror text and not at a later call. RTLD_LOCAL keeps the plugin's own
        // names reachable through handle_ only.
        handle_ = dlopen(ZEL_XML_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when the handle is still null.
        if (handle_)
            dlclose(handle_);
    }
    void *handle_ = nullptr;
};

TEST_F(Plugin, ResolvesTheFourNamesInTheHost)
{
    using Bound = void (*)(void *[4]);
    auto bound = reinterpret_cast<Bound>(dlsym(handle_, "plugin_bound_addresses"));
    ASSERT_NE(bound, nullptr);
    // The plugin fills the slots in the order parse, child, attribute, free.
    void *got[4];
    bound(got);
    EXPECT_EQ(got[0], reinterpret_cast<void *>(&xml_parse_string));
    EXPECT_EQ(got[1], reinterpret_cast<void *>(&xml_get_child));
    EXPECT_EQ(got[2], reinterpret_cast<void *>(&xml_get_attr));
    EXPECT_EQ(got[3], reinterpret_cast<void *>(&xml_free));
    // and they are the program's own definitions, found by name
    void *self = dlopen(nullptr, RTLD_NOW);
    // A null path opens the program itself, and dlsym finds a function there only if it is in the
    // dynamic symbol table.
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(dlsym(self, "xml_parse_string"), got[0]);
    EXPECT_EQ(dlsym(self, "xml_free"), got[3]);
    dlclose(self);
}

TEST_F(Plugin, ParsesThroughTheHost)
{
    using Read = int (*)(const char *, const char *, const char *, char *, size_t);
    auto read = reinterpret_cast<Read>(dlsym(handle_, "plugin_read_child_attr"));
    ASSERT_NE(read, nullptr);
    struct Case {
        const char *doc;
        const char *child;
        const char *attr;
        int rc;
        const char *value;
    };
    // A missing child, a missing attribute and unparsable input all give -1 and leave the output
    // empty.
    static const Case kCases[] = {
        {"<Manifest><Packages version='1.2.3'/></Manifest>", "Packages", "version", 0, "1.2.3"},
        {"<Manifest><Packages v='&amp;'/></Manifest>", "Packages", "v", 0, "&"},
        {"<Manifest><Other version='1'/></Manifest>", "Packages", "version", -1, ""},
        {"<Manifest><Packages/></Manifest>", "Packages", "version", -1, ""},
        {"not xml", "Packages", "version", -1, ""},
    };
    for (const Case &c : kCases) {
        // Cleared for each case, so a value from the previous one cannot hide a missing write.
        char out[64] = "";
        EXPECT_EQ(read(c.doc, c.child, c.attr, out, sizeof out), c.rc) << c.doc;
        EXPECT_STREQ(out, c.value) << c.doc;
    }
}

} // namespace
