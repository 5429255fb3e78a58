// Building, editing, serialising, indenting and freeing trees.
#include "ezxml.h"
#include "xml_test_util.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using xmltest::Attr;
using xmltest::Parsed;
using xmltest::ToXml;

namespace {

// Owns a built tree for the length of a test, so children still linked at the end are freed with
// the root, also when an ASSERT ends the test early. Elements that were cut out are not reached
// this way and need their own ezxml_free.
struct Tree {
    ezxml_t root;
    explicit Tree(const char *name) : root(ezxml_new(name)) {}
    ~Tree() { ezxml_free(root); }
};

TEST(EzxmlBuild, ChildrenAtOffsetZeroKeepTheOrderAdded)
{
    Tree t("msg");
    ezxml_set_attr(t.root, "req", "EVENT_LIST");
    ezxml_set_attr(t.root, "time", "2016-05-01T12:34:56Z");
    ezxml_t events = ezxml_add_child(t.root, "events", 0);
    ezxml_set_txt(ezxml_add_child(events, "event", 0), "R1");
    ezxml_set_txt(ezxml_add_child(events, "event", 0), "R2");
    ezxml_add_child(t.root, "tail", 0);
    EXPECT_EQ(ToXml(t.root), "<msg req=\"EVENT_LIST\" time=\"2016-05-01T12:34:56Z\"><events><event>R1</event>"
                             "<event>R2</event></events><tail></tail></msg>");
    // ezxml_idx counts from 0 among siblings of the same name, so index 1 is the second event.
    EXPECT_STREQ(ezxml_idx(ezxml_child(events, "event"), 1)->text, "R2");
    EXPECT_EQ(ezxml_add_child(nullptr, "x", 0), nullptr);
    EXPECT_EQ(ToXml(nullptr), "");
}

TEST(EzxmlBuild, ChildrenBetweenTextPieces)
{
    Tree t("p");
    ezxml_set_txt(t.root, "Hello world!");
    // "Hello " has 6 characters, so b stands right before "world!", and br at 12 right behind it.
    ezxml_set_txt(ezxml_add_child(t.root, "b", 6), "big");
    ezxml_add_child(t.root, "br", 12);
    ezxml_add_child(t.root, "i", 0);
    // an offset past the text is written at its end
    ezxml_add_child(t.root, "end", 100);
    // The i element was added after b and br but has the lowest offset, so it is written first:
    // the place in the text decides before the order of the calls.
    EXPECT_EQ(ToXml(t.root), "<p><i></i>Hello <b>big</b>world!<br></br><end></end></p>");
}

// One element per case, with text as its content and attr as the value of v; xml is the complete
// written form.
struct EscapeCase {
    const char *text;
    const char *attr;
    const char *xml;
};

TEST(EzxmlBuild, Escaping)
{
    // Attribute values need more escaping than text. Reading turns a plain tab or line feed in a
    // value into a space, so they are written as references there, while text keeps them. A
    // carriage return is escaped in both, because as a line end it would be read back as a line
    // feed.
    static const EscapeCase kCases[] = {
        {"a&b<c>d", "a&b<c>d", "<e v=\"a&amp;b&lt;c&gt;d\">a&amp;b&lt;c&gt;d</e>"},
        {"say \"it's\"", "say \"it's\"", "<e v=\"say &quot;it's&quot;\">say \"it's\"</e>"},
        {"l1\nl2\tx\ry", "l1\nl2\tx\ry", "<e v=\"l1&#xA;l2&#x9;x&#xD;y\">l1\nl2\tx&#xD;y</e>"},
        {"", "", "<e v=\"\"></e>"},
        {"\xC3\xA9", "\xE2\x82\xAC", "<e v=\"\xE2\x82\xAC\">\xC3\xA9</e>"},
    };
    for (const EscapeCase &c : kCases) {
        Tree t("e");
        ezxml_set_attr(t.root, "v", c.attr);
        ezxml_set_txt(t.root, c.text);
        std::string xml = ToXml(t.root);
        EXPECT_EQ(xml, c.xml);
        // the written text reads back to the same values
        Parsed back(xml);
        EXPECT_EQ(back.error(), "");
        EXPECT_STREQ(back->text, c.text);
        EXPECT_EQ(Attr(back.get(), "v"), c.attr);
    }
}

TEST(EzxmlBuild, SetAttrAddsReplacesAndRemoves)
{
    Tree t("e");
    ezxml_set_attr(t.root, "a", "1");
    ezxml_set_attr(t.root, "b", "2");
    ezxml_set_attr(t.root, "c", "3");
    // Replacing keeps b in its place between a and c. Removing an attribute closes the gap, and
    // removing one that was not set, like zz below, changes nothing.
    ezxml_set_attr(t.root, "b", "two");
    EXPECT_EQ(ToXml(t.root), "<e a=\"1\" b=\"two\" c=\"3\"></e>");
    ezxml_set_attr(t.root, "a", nullptr);
    EXPECT_EQ(ToXml(t.root), "<e b=\"two\" c=\"3\"></e>");
    ezxml_set_attr(t.root, "zz", nullptr);
    EXPECT_EQ(ToXml(t.root), "<e b=\"two\" c=\"3\"></e>");
    ezxml_set_attr(t.root, "c", nullptr);
    ezxml_set_attr(t.root, "b", nullptr);
    // With the last attribute gone the list is EZXML_NIL again, and adding d has to work from that
    // state.
    EXPECT_EQ(t.root->attrs, EZXML_NIL);
    EXPECT_EQ(ToXml(t.root), "<e></e>");
    ezxml_set_attr(t.root, "d", "4");
    EXPECT_EQ(Attr(t.root, "d"), "4");
    EXPECT_EQ(ezxml_set_attr(nullptr, "a", "b"), nullptr);
}

TEST(EzxmlBuild, EditingParsedElements)
{
    // run under the address checker: the parser's lists and texts are freed
    // and grown through the same calls as built ones
    Parsed x("<a k='1' m='2'>one <b n='3'>t</b> two <c/></a>");
    ezxml_t a = x.get();
    ezxml_t b = ezxml_child(a, "b");
    // The new value of k stays in front, "added" goes to the end and m disappears, so the parsed
    // list is changed, extended and shortened in turn.
    ezxml_set_attr(a, "k", "10");
    ezxml_set_attr(a, "added", "x");
    ezxml_set_attr(a, "m", nullptr);
    // Takes b down to no attributes and then adds one, so its list has to be built up again from
    // EZXML_NIL.
    ezxml_set_attr(b, "n", nullptr);
    EXPECT_EQ(b->attrs, EZXML_NIL);
    ezxml_set_attr(b, "again", "y");
    ezxml_set_txt(ezxml_child(a, "c"), "c text");
    EXPECT_EQ(ToXml(a), "<a k=\"10\" added=\"x\">one <b again=\"y\">t</b> two <c>c text</c></a>");
    // The old text had 9 characters before c, "one " and " two ", while the new one has 8. The
    // position of c now lies past the end, so c is written behind the text.
    ezxml_set_txt(a, "replaced");
    ezxml_free(b);
    EXPECT_EQ(ToXml(a), "<a k=\"10\" added=\"x\">replaced<c>c text</c></a>");
}

TEST(EzxmlBuild, HandedOverStringsAreFreedWithTheTree)
{
    // run under the leak checker: every heap copy below must be freed once
    Tree t("e");
    // EZXML_OWN_ATTR tells the next ezxml_set_attr that the strings passed are heap copies the
    // tree has to free. That call clears the flag again, as checked below, so it is set anew
    // before each hand-over and left out for string literals.
    ezxml_set_flag(t.root, EZXML_OWN_ATTR);
    ezxml_set_attr(t.root, strdup("a"), strdup("1"));
    EXPECT_FALSE(t.root->flags & EZXML_OWN_ATTR);
    ezxml_set_flag(t.root, EZXML_OWN_ATTR);
    ezxml_set_attr(t.root, strdup("a"), strdup("2")); // replaces; name copy freed
    ezxml_set_attr(t.root, "b", "static");
    ezxml_set_flag(t.root, EZXML_OWN_ATTR);
    ezxml_set_attr(t.root, strdup("b"), strdup("heap")); // static value replaced
    ezxml_set_flag(t.root, EZXML_OWN_ATTR);
    ezxml_set_attr(t.root, strdup("gone"), nullptr); // absent: copy freed
    ezxml_set_flag(t.root, EZXML_OWN_ATTR);
    ezxml_set_attr(t.root, strdup("c"), strdup("3"));
    ezxml_set_attr(t.root, "c", nullptr); // heap name and value freed
    // Two attributes remain. Their names and values take slots 0 to 3 of attrs, so index 2 * 2 + 1
    // below is the second slot behind them; the string there has one byte per attribute and
    // records what was handed over.
    EXPECT_EQ(ToXml(t.root), "<e a=\"2\" b=\"heap\"></e>");
    // a: name and value handed over; b: static name, handed-over value
    EXPECT_STREQ(t.root->attrs[2 * 2 + 1], "\xC0\x60");

    ezxml_t child = ezxml_add_child(t.root, strdup("child"), 0);
    ezxml_set_flag(child, EZXML_OWN_NAME);
    // For text the flag comes after the call, the other way round from attributes: it describes
    // the text the element holds now, and the next ezxml_set_txt goes by it when it frees the old
    // string.
    ezxml_set_txt(child, strdup("first"));
    ezxml_set_flag(child, EZXML_OWN_TEXT);
    ezxml_set_txt(child, strdup("second")); // frees "first"
    ezxml_set_flag(child, EZXML_OWN_TEXT);
    EXPECT_EQ(ToXml(t.root), "<e a=\"2\" b=\"heap\"><child>second</child></e>");
}

// Checks the three orders of parent's children against the expected
// document order (names by index).
void ExpectOrders(ezxml_t parent, const std::vector<ezxml_t> &expected)
{
    // First order: document order along next_in_order. The ASSERT below returns only from this
    // function, so the caller has to look at HasFailure() to stop.
    std::vector<ezxml_t> order;
    for (ezxml_t c = parent->first_child; c; c = c->next_in_order) {
        EXPECT_EQ(c->parent, parent);
        order.push_back(c);
    }
    ASSERT_EQ(order, expected);
    for (size_t i = 1; i < order.size(); i++)
        EXPECT_LE(order[i - 1]->offset, order[i]->offset);
    // Second order, derived from the first: each name once, by its first occurrence. For a, b, a,
    // c the chain along next_name must be a, b, c.
    std::vector<std::string> firstNames;
    for (ezxml_t c : order)
        if (std::find(firstNames.begin(), firstNames.end(), c->name) == firstNames.end())
            firstNames.push_back(c->name);
    std::vector<std::string> chainNames;
    for (ezxml_t f = parent->first_child; f; f = f->next_name) {
        chainNames.push_back(f->name);
        // Third order: from the first element of a name, next_same leads through the others of
        // that name in document order. For a, b, a, c the chain of a has two elements and that of
        // b one.
        std::vector<ezxml_t> same;
        for (ezxml_t s = f; s; s = s->next_same)
            same.push_back(s);
        std::vector<ezxml_t> want;
        for (ezxml_t c : order)
            if (!strcmp(c->name, f->name))
                want.push_back(c);
        EXPECT_EQ(same, want) << f->name;
        // A lookup by name must land on the head of that chain, or counting with ezxml_idx would
        // start at the wrong element.
        EXPECT_EQ(ezxml_child(parent, f->name), f);
    }
    EXPECT_EQ(chainNames, firstNames);
}

TEST(EzxmlBuild, InsertAndCutKeepTheThreeOrdersConsistent)
{
    static const char *const kNames[] = {"a", "b", "c"};
    // The fixed seed gives the same steps on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; round++) {
        Tree t("r");
        ezxml_set_txt(t.root, "0123456789");
        std::vector<ezxml_t> model; // document order
        // Elements taken out by ezxml_cut; the root no longer frees them.
        std::vector<ezxml_t> cut;
        for (int step = 0; step < 40; step++) {
            // 0 and 1 insert, 2 cuts and 3 frees. With nothing linked the step is always an
            // insertion, since the other two need an element to pick.
            int action = static_cast<int>(rng() % 4);
            if (action < 2 || model.empty()) {
                // From 0 to 11 over a text of 10 characters, so 10 is its very end and 11 lies
                // past it.
                size_t off = rng() % 12;
                ezxml_t c;
                if (action == 1 && !cut.empty()) {
                    c = cut.back();
                    cut.pop_back();
                    ezxml_insert(c, t.root, off);
                } else {
                    c = ezxml_add_child(t.root, kNames[rng() % 3], off);
                }
                // The first element with a greater offset marks the place, so a new one goes
                // behind those with an equal offset: 5 put into 2, 5, 5, 9 lands before the 9.
                auto pos = std::find_if(model.begin(), model.end(), [&](ezxml_t m) { return m->offset > c->offset; });
                model.insert(pos, c);
            } else if (action == 2) {
                size_t i = rng() % model.size();
                ezxml_t c = model[i];
                model.erase(model.begin() + static_cast<long>(i));
                EXPECT_EQ(ezxml_cut(c), c);
                // Cutting leaves the parent pointer as it was, so a parent that is set does not
                // prove that the element is still linked.
                EXPECT_EQ(c->parent, t.root);
                EXPECT_EQ(c->next_in_order, nullptr);
                cut.push_back(c);
            } else {
                // freeing a linked child unlinks it first
                size_t i = rng() % model.size();
                ezxml_free(model[i]);
                model.erase(model.begin() + static_cast<long>(i));
            }
            // Compared after every step, so a broken link is reported at the step that caused it.
            ExpectOrders(t.root, model);
            if (HasFailure())
                return;
        }
        // Must come before the next round, as cut is a local of this one and holds the last
        // pointers to these elements.
        for (ezxml_t c : cut)
            ezxml_free(c);
    }
}

TEST(EzxmlBuild, FreeingAChildLeavesItsSiblings)
{
    Parsed x("<a><b>1</b><c>2</c><b>3</b><d/></a>");
    ezxml_t c = ezxml_child(x.get(), "c");
    // The element stands between the two b elements, so document order has to be joined across the
    // gap while the chain from b to b stays as it is.
    ezxml_free(c);
    EXPECT_EQ(ToXml(x.get()), "<a><b>1</b><b>3</b><d></d></a>");
    // This b heads both the list of children and the chain of its name. The second b must take
    // over as head, or the lookup below would still find the freed one.
    ezxml_free(ezxml_child(x.get(), "b"));
    EXPECT_EQ(ToXml(x.get()), "<a><b>3</b><d></d></a>");
    EXPECT_STREQ(ezxml_child(x.get(), "b")->text, "3");
    ezxml_free(nullptr);
}

TEST(EzxmlBuild, CutSubtreeCanMoveToAnotherParent)
{
    Parsed x("<a><from><item k='1'>x</item></from><to>t</to></a>");
    ezxml_t item = ezxml_cut(ezxml_get(x.get(), "from", 0, "item", 0, ""));
    // Offset 1 is the end of the one-character text "t", so item is written behind it.
    ezxml_insert(item, ezxml_child(x.get(), "to"), 1);
    EXPECT_EQ(ToXml(x.get()), "<a><from></from><to>t<item k=\"1\">x</item></to></a>");
    EXPECT_EQ(ezxml_cut(nullptr), nullptr);
    // a cut element may outlive its old document
    ezxml_t orphan = ezxml_cut(ezxml_child(x.get(), "from"));
    EXPECT_EQ(ToXml(x.get()), "<a><to>t<item k=\"1\">x</item></to></a>");
    ezxml_free(x.get());
    // The root was freed by hand just above, so x has to give up its pointer or it would be freed
    // a second time.
    x.release();
    ezxml_free(orphan);
    EXPECT_EQ(ezxml_set_txt(nullptr, "x"), nullptr);
    EXPECT_EQ(ezxml_set_flag(nullptr, 1), nullptr);
}

TEST(EzxmlPretty, IndentsTwoSpacesALevel)
{
    Tree t("msg");
    ezxml_set_attr(t.root, "req", "STATUS");
    ezxml_t events = ezxml_add_child(t.root, "events", 0);
    ezxml_set_txt(ezxml_add_child(events, "event", 0), "R1");
    // This event holds only an element, so its content moves to a line of its own; the event
    // before it holds text and stays on one line.
    ezxml_add_child(ezxml_add_child(events, "event", 0), "deep", 0);
    ezxml_add_child(t.root, "empty", 0);
    EXPECT_EQ(ezxml_pretty(t.root), t.root);
    const std::string expected = "<msg req=\"STATUS\">\n"
                                 "  <events>\n"
                                 "    <event>R1</event>\n"
                                 "    <event>\n"
                                 "      <deep></deep>\n"
                                 "    </event>\n"
                                 "  </events>\n"
                                 "  <empty></empty>\n"
                                 "</msg>";
    EXPECT_EQ(ToXml(t.root), expected);
    // indenting twice, or a re-parsed indented document, changes nothing
    ezxml_pretty(t.root);
    EXPECT_EQ(ToXml(t.root), expected);
    // The parsed texts now contain the line feeds and spaces of the first run. They have to be
    // replaced and not added to, or the lines would drift apart with each round.
    Parsed back(expected);
    ezxml_pretty(back.get());
    EXPECT_EQ(ToXml(back.get()), expected);
    EXPECT_EQ(ezxml_pretty(nullptr), nullptr);
}

TEST(EzxmlPretty, MixedContentKeepsItsText)
{
    // In p there is text besides white space, so nothing may be inserted into it. The elements doc
    // and list hold only children and are indented, list one level deeper.
    Parsed x("<doc><p>Hello <b>big</b> world</p><list><i>1</i><i>2</i></list></doc>");
    ezxml_pretty(x.get());
    EXPECT_EQ(ToXml(x.get()), "<doc>\n  <p>Hello <b>big</b> world</p>\n  <list>\n    <i>1</i>\n    <i>2</i>\n  </list>\n</doc>");
}

TEST(EzxmlBuild, DeepTreesNeedNoDeepRecursion)
{
    // Recursion with a stack frame per level could exhaust the stack at this depth, in parsing,
    // writing or freeing. Each level is "<d></d>", 7 bytes, so the written form must be as long as
    // the input: 350000.
    const int depth = 50000;
    std::string doc;
    for (int i = 0; i < depth; i++)
        doc += "<d>";
    for (int i = 0; i < depth; i++)
        doc += "</d>";
    Parsed x(doc);
    EXPECT_EQ(x.error(), "");
    char *s = ezxml_toxml(x.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strlen(s), doc.size());
    // The string from ezxml_toxml is on the heap and belongs to the caller.
    free(s);
}

} // namespace
