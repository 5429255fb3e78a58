// Parsing: decoding, errors, mixed content, DTD, instructions, UTF-16,
// expansion limits and the file, descriptor and stream entry points.
#include "ezxml.h"
#include "xml_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using xmltest::Attr;
using xmltest::Parsed;
using xmltest::ToXml;

namespace {

struct TextCase {
    const char *doc;
    const char *text;
};

TEST(EzxmlDecode, TextOfRootElement)
{
    // A reference counts only when complete and known: &#65 without its semicolon, &#; and &bogus;
    // stay as written. Decoding happens once, so &amp;lt; ends as &lt; and not as a bare bracket.
    // CDATA is taken literally except for line ends, where \r\n becomes \n; a carriage return
    // written as &#13; is kept.
    static const TextCase kCases[] = {
        {"<a>x&lt;y &amp; z</a>", "x<y & z"},
        {"<a>&#x41;&#65;</a>", "AA"},
        {"<a>&#233;</a>", "\xC3\xA9"},
        {"<a>&#x20AC;&#x1F600;&#x10FFFF;</a>", "\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"<a>&#0;&#65&bogus;&#;&#x;</a>", "&#0;&#65&bogus;&#;&#x;"},
        // beyond Unicode, surrogates and overlong numbers stay as written
        {"<a>&#x110000;&#xD800;&#xDFFF;&#55296;&#99999999999999999999;</a>",
         "&#x110000;&#xD800;&#xDFFF;&#55296;&#99999999999999999999;"},
        {"<a>&quot;&apos;&gt;</a>", "\"'>"},
        {"<a>&amp;lt;</a>", "&lt;"},
        {"<a>l1\r\nl2\rl3\n</a>", "l1\nl2\nl3\n"},
        {"<a>&#13;</a>", "\r"},
        {"<a><![CDATA[&lt;<b>&#65;]]></a>", "&lt;<b>&#65;"},
        {"<a>x<![CDATA[y\r\n]]>z</a>", "xy\nz"},
        {"<a>x<!-- gone -->y<?p i?>z</a>", "xyz"},
        {"before<a>in</a>after<!-- c -->", "in"},
        {"<a>x</a>\n", "x"},
        {"<a>x</a>y", "x"},
        {"<a>\xC3\xA9\xE2\x82\xAC</a>", "\xC3\xA9\xE2\x82\xAC"},
    };
    // Comments and instructions disappear without splitting the text around them, so x, y and z
    // join to "xyz". Text before or after the root is dropped and is no error.
    for (const TextCase &c : kCases) {
        Parsed x(c.doc);
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(x.error(), "");
        EXPECT_STREQ(x->name, "a");
        EXPECT_STREQ(x->text, c.text);
    }
}

struct AttrCase {
    const char *doc;
    const char *name;
    // Keeps an absent attribute apart from one with an empty value, such as v in <a v/>.
    const char *value; // "(null)" when absent
};

TEST(EzxmlDecode, AttributeValues)
{
    // A plain tab, line feed or \r\n in a value becomes one space, while the same characters given
    // as references stay. Unquoted values are not taken: in v=1 w='2' both v and 1 end up as names
    // with an empty value. Of two attributes with the same name the first one is found.
    static const AttrCase kCases[] = {
        {"<a v='a\tb\nc'/>", "v", "a b c"},
        {"<a v='\r\n'/>", "v", " "},
        {"<a v=\"x&amp;y&#65;&lt;\"/>", "v", "x&yA<"},
        {"<a v='&#10;&#9;'/>", "v", "\n\t"},
        {"<a v=\"it's\"/>", "v", "it's"},
        {"<a v='say \"hi\"'/>", "v", "say \"hi\""},
        {"<a v/>", "v", ""},
        {"<a v = '1'/>", "v", "1"},
        {"<a v=1 w='2'/>", "v", ""},
        {"<a v=1 w='2'/>", "1", ""},
        {"<a v=1 w='2'/>", "w", "2"},
        {"<a v='1' v='2'/>", "v", "1"},
        {"<a v='1'/>", "w", "(null)"},
        {"<!DOCTYPE a [<!ATTLIST a t NMTOKENS #IMPLIED>]><a t='  p \t  q  '/>", "t", "p q"},
        {"<!DOCTYPE a [<!ATTLIST a t CDATA #IMPLIED>]><a t='  p   q  '/>", "t", "  p   q  "},
        {"<!DOCTYPE a [<!ATTLIST a t (x|y) 'x'>]><a t=' y '/>", "t", "y"},
    };
    // In the cases with a DTD the declared type decides about spaces: NMTOKENS trims the ends and
    // joins runs, giving "p q", CDATA leaves the value alone, and an enumeration turns ' y ' into
    // "y".
    for (const AttrCase &c : kCases) {
        Parsed x(c.doc);
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(x.error(), "");
        EXPECT_EQ(Attr(x.get(), c.name), c.value);
    }
}

struct ErrorCase {
    const char *doc;
    const char *error;
};

TEST(EzxmlErrors, MessagesAndLines)
{
    static const ErrorCase kCases[] = {
        {"", "[error near line 1]: root tag missing"},
        {"just text", "[error near line 1]: root tag missing"},
        {"<!-- only a comment -->", "[error near line 1]: root tag missing"},
        {"<a>", "[error near line 1]: unclosed tag <a>"},
        {"<a><b>text</b>", "[error near line 1]: unclosed tag <a>"},
        {"<a><b></a>", "[error near line 1]: unexpected closing tag </a>"},
        {"</a>", "[error near line 1]: unexpected closing tag </a>"},
        {"<a></a></a>", "[error near line 1]: unexpected closing tag </a>"},
        {"<a/><b/>", "[error near line 1]: markup outside of root element"},
        {"<a x='1>", "[error near line 1]: missing '"},
        {"<a x=\"1>", "[error near line 1]: missing \""},
        {"<a x='1' y", "[error near line 1]: missing >"},
        {"<a/ >", "[error near line 1]: missing >"},
        {"<a>x</a", "[error near line 1]: missing >"},
        {"<a></a b>", "[error near line 1]: missing >"},
        {"<a><!-- x </a>", "[error near line 1]: unclosed <!--"},
        {"<a><!-- x -- y --></a>", "[error near line 1]: unclosed <!--"},
        {"<a><![CDATA[x</a>", "[error near line 1]: unclosed <![CDATA["},
        {"<!DOCTYPE a [ <!ENTITY x 'y'> ", "[error near line 1]: unclosed <!DOCTYPE"},
        {"<!DOCTYPE a", "[error near line 1]: unclosed <!DOCTYPE"},
        {"<?pi x", "[error near line 1]: unclosed <?"},
        {"<a><1/></a>", "[error near line 1]: unexpected <"},
        {"<a>< b/></a>", "[error near line 1]: unexpected <"},
        {"<\xC3\xA9/>", "[error near line 1]: unexpected <"},
        {"<!DOCTYPE a [<!ATTLIST a]><a/>", "[error near line 1]: unclosed <!ATTLIST"},
        {"<!DOCTYPE a [<!ATTLIST a b CDATA 'x>]><a/>", "[error near line 1]: malformed <!ATTLIST"},
        {"<!DOCTYPE a [<!ATTLIST a b (x|y>]><a/>", "[error near line 1]: malformed <!ATTLIST"},
        {"<!DOCTYPE a [<!ATTLIST a b CDATA>]><a/>", "[error near line 1]: malformed <!ATTLIST"},
        {"<!DOCTYPE a [<!ENTITY e \"x&e;\">]><a/>", "[error near line 1]: circular entity declaration &e;"},
        {"<!DOCTYPE a [<!ENTITY e1 \"&e2;\">\n<!ENTITY e2 \"&e3;\">\n<!ENTITY e3 \"&e1;\">]><a/>",
         "[error near line 3]: circular entity declaration &e3;"},
        {"<a>\n<b>\n</c>", "[error near line 3]: unexpected closing tag </c>"},
        {"<a\n\n><b x='1'\n y='2'>\n</c></a>", "[error near line 5]: unexpected closing tag </c>"},
        {"<a>\r\n&amp;\r\n<b>\r\n</a>", "[error near line 4]: unexpected closing tag </a>"},
        {"<a>\n</a>\n<b/>", "[error near line 3]: markup outside of root element"},
        // decoding moves, removes and writes line feeds: lines count the input's
        {"<a>x&amp;\ny\r\nz</a>\n<b/>", "[error near line 4]: markup outside of root element"},
        {"<a>&#10;&#10;&lt;</a>\n<b/>", "[error near line 2]: markup outside of root element"},
        {"<a>x\ry&amp;\r</a>\n\n<b/>", "[error near line 3]: markup outside of root element"},
        {"<a>long text line &amp; more text\nlong text line &amp; more text\n</a>\n</c>",
         "[error near line 4]: unexpected closing tag </c>"},
        {"<a k='x&amp;\ny' m='\n'>\n</c>", "[error near line 4]: unexpected closing tag </c>"},
        {"<a\n\tk = '1'\n\n>\n</c>", "[error near line 5]: unexpected closing tag </c>"},
        {"<a>&lt;\n<b>&gt;</b>\n&unknown;\n</a>\n<c/>", "[error near line 5]: markup outside of root element"},
        // a value the decoder copied, in a tag that never closes
        {"<!DOCTYPE a [<!ENTITY e 'longer than the reference'>]><a><b v='&e;'/ ></a>",
         "[error near line 1]: missing >"},
    };
    for (const ErrorCase &c : kCases) {
        Parsed x(c.doc);
        SCOPED_TRACE(c.doc);
        // A syntax error does not give a null result, not even without a root tag: there is still
        // an object that carries the message.
        ASSERT_NE(x.get(), nullptr);
        EXPECT_EQ(x.error(), c.error);
    }
}

TEST(EzxmlErrors, TreeBuiltBeforeTheErrorStays)
{
    // The closing tag of a arrives while d is open, and parsing ends there. The unclosed d stays
    // linked, so finding an element says nothing about whether the document was complete; only the
    // error text does.
    Parsed x("<a k='v'><b>1</b><c>2</c><d></a>");
    EXPECT_EQ(x.error(), "[error near line 1]: unexpected closing tag </a>");
    EXPECT_EQ(Attr(x.get(), "k"), "v");
    ASSERT_NE(ezxml_child(x.get(), "c"), nullptr);
    EXPECT_STREQ(ezxml_child(x.get(), "c")->text, "2");
    EXPECT_NE(ezxml_child(x.get(), "d"), nullptr);
}

TEST(EzxmlErrors, LongTextIsCutTo128Bytes)
{
    std::string doc = "<a></" + std::string(300, 'x') + ">";
    Parsed x(doc);
    std::string e = x.error();
    // EZXML_ERRSIZE counts the terminating NUL, so the message holds one byte less. The rfind
    // below starts at position 0 and so is a prefix check, independent of where the long name was
    // cut.
    EXPECT_EQ(e.size(), static_cast<size_t>(EZXML_ERRSIZE - 1));
    EXPECT_EQ(e.rfind("[error near line 1]: unexpected closing tag </xxx", 0), 0u);
}

TEST(EzxmlErrors, NullAndEmptyInputs)
{
    EXPECT_STREQ(ezxml_error(nullptr), "");
    // A null text of length 0 acts like an empty document: the result has an error, no name and no
    // written form, and still has to be freed.
    ezxml_t x = ezxml_parse_str(nullptr, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(ezxml_error(x), "[error near line 1]: root tag missing");
    EXPECT_EQ(x->name, nullptr);
    EXPECT_EQ(ToXml(x), "");
    ezxml_free(x);
    // a NUL ends the text early
    std::string withNul("<a>x</a>", 8);
    // Gives "<a>", a NUL and then "x</a>". The length covers all of it, but the parser ends at the
    // NUL and is left with a tag that is not closed.
    withNul.insert(3, 1, '\0');
    Parsed y(withNul);
    EXPECT_EQ(y.error(), "[error near line 1]: unclosed tag <a>");
}

TEST(EzxmlDecode, LongRunsAndBytesScansLookAtTwice)
{
    // names, values and texts past 16 bytes, with control bytes and bytes
    // of 0x80 and above that end none of them
    const std::string name = "element-name-longer-than-sixteen\v\f\x01\xC3\xA9";
    // Vertical tab and form feed must come through unchanged, unlike the tab and line feed that
    // turn into spaces. A single quote is left out because it would end the value.
    const std::string value = "value longer than sixteen bytes \x01\v\f\x7F\xFF#$%";
    // The characters > / = and the quotes mean something only within a tag, so here they are
    // ordinary text.
    const std::string text = "text longer than sixteen bytes \x01\v\f\x7F\xFF>/=\"'";
    const std::string doc = "<" + name + " attribute-name-longer-than-16='" + value + "'>" + text + "</" + name + ">";
    Parsed x(doc);
    EXPECT_EQ(x.error(), "");
    EXPECT_EQ(x->name, name);
    EXPECT_EQ(Attr(x.get(), "attribute-name-longer-than-16"), value);
    EXPECT_EQ(x->text, text);

    // every split of a long document between block and byte steps: the text
    // runs up to the buffer's last byte
    std::string tail = "<r a='0123456789abcdefghij'>0123456789abcdefghijklmnopqrstuvwxyz</r>";
    // Each added space moves the document by one byte. Twenty shifts pass through every position
    // within a block of 16, wherever the buffer begins.
    for (size_t pad = 0; pad < 20; pad++) {
        Parsed y(std::string(pad, ' ') + tail);
        SCOPED_TRACE(pad);
        EXPECT_EQ(y.error(), "");
        EXPECT_EQ(Attr(y.get(), "a"), "0123456789abcdefghij");
        EXPECT_STREQ(y->text, "0123456789abcdefghijklmnopqrstuvwxyz");
    }
    // a NUL inside a long text ends the document there
    std::string withNul = "<a>0123456789abcdefghijklmnopqrstuvwxyz</a>";
    // Replaces the h: 3 bytes of tag and 17 characters of text come before it. The position lies
    // past the first 16 bytes, so a scan by blocks has to notice the NUL as well.
    withNul[20] = '\0';
    Parsed z(withNul);
    EXPECT_EQ(z.error(), "[error near line 1]: unclosed tag <a>");
}

TEST(EzxmlTree, LargeDocumentKeepsEveryPieceAndName)
{
    // the root's text joins thousands of pieces; its children have more
    // distinct names than a short list holds, and long attribute lists
    std::string doc = "<r>";
    // Goes to the last child only: 2999 % 40 is 39, so that child is a c39 and has 300 attributes.
    std::string attrs;
    for (int i = 0; i < 300; i++)
        attrs += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    for (int i = 0; i < 3000; i++)
        doc += "\n  <c" + std::to_string(i % 40) + (i == 2999 ? attrs : "") + "/>";
    doc += "\n</r>";
    Parsed x(doc);
    ASSERT_EQ(x.error(), "");
    // A line feed and two spaces stand before each of the 3000 children, and one line feed before
    // </r>, which makes 9001 characters.
    EXPECT_EQ(strlen(x->text), 3000u * 3 + 1);
    EXPECT_EQ(std::string(x->text).find_first_not_of("\n "), std::string::npos);
    // 3000 children over 40 names make 75 of each, so index 74 is the last c39 and has no
    // next_same. Its offset is 9000: all of the text except the final line feed comes before it.
    ezxml_t last = ezxml_idx(ezxml_child(x.get(), "c39"), 74);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->offset, 3000u * 3);
    EXPECT_EQ(last->next_same, nullptr);
    EXPECT_EQ(Attr(last, "a299"), "299");
    std::string names;
    for (ezxml_t e = x->first_child; e; e = e->next_name)
        names += std::string(e->name) + " ";
    EXPECT_EQ(names.substr(0, 12), "c0 c1 c2 c3 ");
    // A space was added after each name, so the number of spaces is the number of distinct names
    // in the chain.
    EXPECT_EQ(std::count(names.begin(), names.end(), ' '), 40);
    // editing the long list
    ezxml_set_attr(last, "a0", "zero");
    ezxml_set_attr(last, "new", "n");
    EXPECT_EQ(Attr(last, "a0"), "zero");
    EXPECT_EQ(Attr(last, "new"), "n");
}

TEST(EzxmlTree, MixedContentOffsetsAndOrders)
{
    Parsed x("<a><b/>text<c/>tail</a>");
    // The pieces of text are joined into one string, and each child's offset keeps its place in
    // it: b at 0, c at 4 behind "text". That is what lets the writer restore the mixed content.
    EXPECT_STREQ(x->text, "texttail");
    ezxml_t b = ezxml_child(x.get(), "b");
    ezxml_t c = ezxml_child(x.get(), "c");
    ASSERT_TRUE(b && c);
    EXPECT_EQ(b->offset, 0u);
    EXPECT_EQ(c->offset, 4u);
    EXPECT_EQ(ToXml(x.get()), "<a><b></b>text<c></c>tail</a>");

    Parsed y("<r> <i n='1'/> <j/> <i n='2'>t</i> <k/> <i n='3'/> </r>");
    ezxml_t r = y.get();
    ezxml_t i = ezxml_child(r, "i");
    EXPECT_EQ(Attr(i, "n"), "1");
    // The index counts elements of one name only, so the j between the first two does not matter.
    // Going past the last one gives null.
    EXPECT_EQ(Attr(ezxml_idx(i, 1), "n"), "2");
    EXPECT_EQ(Attr(ezxml_idx(i, 2), "n"), "3");
    EXPECT_EQ(ezxml_idx(i, 3), nullptr);
    // document order
    std::string order;
    for (ezxml_t e = r->first_child; e; e = e->next_in_order)
        order += e->name;
    // Document order has every child, repeated names included; the chain of names further down has
    // each name once.
    EXPECT_EQ(order, "ijiki");
    // chain of distinct names by first occurrence
    std::string names;
    for (ezxml_t e = r->first_child; e; e = e->next_name)
        names += e->name;
    EXPECT_EQ(names, "ijk");
    EXPECT_EQ(ezxml_child(r, "x"), nullptr);
    EXPECT_EQ(ezxml_child(nullptr, "i"), nullptr);
    // A path ends at an empty name, at NULL or at a negative index. With 1 the second i is taken,
    // with -1 the first one, as the index is not applied, and an index past the last gives null. A
    // path that ends at once returns the starting element.
    EXPECT_EQ(ezxml_get(r, "i", 1, "", -1), ezxml_idx(i, 1));
    EXPECT_EQ(ezxml_get(r, "i", -1), i);
    EXPECT_EQ(ezxml_get(r, "i", 5, NULL), nullptr);
    EXPECT_EQ(ezxml_get(r, NULL), r);
    EXPECT_EQ(ToXml(r), "<r> <i n=\"1\"></i> <j></j> <i n=\"2\">t</i> <k></k> <i n=\"3\"></i> </r>");
}

TEST(EzxmlTree, NestedPathWalk)
{
    Parsed x("<cfg><net><if name='eth0'><ip>10.0.0.1</ip></if><if name='usb0'><ip>a</ip><ip>b</ip></if></net></cfg>");
    // Each pair of name and index goes one level down: the first net, its second if, that one's
    // second ip. A step that finds nothing makes the whole result null, so the steps in between
    // need no checks.
    ezxml_t ip = ezxml_get(x.get(), "net", 0, "if", 1, "ip", 1, "");
    ASSERT_NE(ip, nullptr);
    EXPECT_STREQ(ip->text, "b");
    EXPECT_EQ(ezxml_get(x.get(), "net", 0, "if", 2, ""), nullptr);
    EXPECT_EQ(ezxml_get(x.get(), "nope", 0, "if", 0, ""), nullptr);
    EXPECT_EQ(Attr(ezxml_get(x.get(), "net", 0, "if", -1), "name"), "eth0");
}

TEST(EzxmlDtd, DefaultsAndEntities)
{
    Parsed x("<!DOCTYPE cfg [\n"
             "  <!ENTITY % pfx \"zel\">\n"
             "  <!ENTITY brand \"%pfx;-&#x41;\">\n"
             "  <!ENTITY full \"&brand; &amp; co\">\n"
             "  <!ENTITY ext SYSTEM \"other.xml\">\n"
             "  <!-- <!ENTITY hidden 'no'> -->\n"
             "  <!ELEMENT cfg ANY>\n"
             "  <!ATTLIST cfg mode CDATA 'auto' level NMTOKEN #FIXED 'high' note CDATA #IMPLIED id ID #REQUIRED>\n"
             "  <!ATTLIST item kind (a|b) \"b\">\n"
             "]>\n"
             "<cfg mode='manual' id='c1'>&full;|&brand;|&hidden;|&ext;<item/><item kind='a'/></cfg>");
    ASSERT_EQ(x.error(), "");
    // brand is put together from %pfx; and &#x41; to "zel-A", and full expands through it. The
    // external entity ext is not read, and hidden is declared inside a comment, so references to
    // both stay as written.
    EXPECT_STREQ(x->text, "zel-A & co|zel-A|&hidden;|&ext;");
    // A value in the document wins over the default. #FIXED supplies "high" because none was
    // given, and #IMPLIED adds no attribute at all.
    EXPECT_EQ(Attr(x.get(), "mode"), "manual");
    EXPECT_EQ(Attr(x.get(), "level"), "high");
    EXPECT_EQ(Attr(x.get(), "note"), "(null)");
    EXPECT_EQ(Attr(x.get(), "id"), "c1");
    ezxml_t item = ezxml_child(x.get(), "item");
    EXPECT_EQ(Attr(item, "kind"), "b");
    EXPECT_EQ(Attr(ezxml_idx(item, 1), "kind"), "a");
    // Defaults are written like given attributes and come after them; the DTD itself is not
    // written. References that stayed as text get their ampersand escaped, so the output differs
    // from the input.
    EXPECT_EQ(ToXml(x.get()), "<cfg mode=\"manual\" id=\"c1\" level=\"high\">zel-A &amp; co|zel-A|&amp;hidden;|&amp;ext;"
                              "<item kind=\"b\"></item><item kind=\"a\"></item></cfg>");
}

TEST(EzxmlDtd, EntitiesInAttributesAndDefaults)
{
    Parsed x("<!DOCTYPE a [<!ENTITY e 'x&#9;y'><!ATTLIST a d CDATA '&e;!' n NMTOKENS ' &e; '>]><a v='[&e;]'/>");
    ASSERT_EQ(x.error(), "");
    // the tab came from a reference at declaration, so it is white space of
    // the replacement text when the entity is used in an attribute
    EXPECT_EQ(Attr(x.get(), "v"), "[x y]");
    // Defaults go through the same decoding as values in the document. The type still matters
    // afterwards: n is declared NMTOKENS, so the spaces around &e; in its default are dropped.
    EXPECT_EQ(Attr(x.get(), "d"), "x y!");
    EXPECT_EQ(Attr(x.get(), "n"), "x y");
}

TEST(EzxmlDtd, ParameterReferenceEndsTheSubsetUnlessStandalone)
{
    Parsed notStandalone("<!DOCTYPE a [<!ENTITY % p 'x'> %p; <!ENTITY e 'E'>]><a>&e;</a>");
    // The declaration of e follows %p; and is passed over, so the reference stays as text. With
    // standalone='yes' the declarations after %p; are read too, and e gives E.
    EXPECT_STREQ(notStandalone->text, "&e;");
    Parsed standalone("<?xml version='1.0' standalone='yes'?>"
                      "<!DOCTYPE a [<!ENTITY % p 'x'> %p; <!ENTITY e 'E'>]><a>&e;</a>");
    EXPECT_STREQ(standalone->text, "E");
    // The cast relies on the root element standing at the start of its ezxml_doc, so it holds for
    // the pointer a parse returned and not for a child element.
    EXPECT_EQ(reinterpret_cast<ezxml_doc *>(standalone.get())->standalone, 1);
    EXPECT_EQ(reinterpret_cast<ezxml_doc *>(notStandalone.get())->standalone, 0);
    // parameter entities live as long as the parse (the leak checker sees
    // the copy the decoder made of q's value)
    Parsed grown("<!DOCTYPE a [<!ENTITY % p 'longer than the reference'><!ENTITY % q '%p;%p;'>"
                 "<!ENTITY e '%q;'>]><a>&e;</a>");
    // The value of p has 25 characters and q uses it twice, so 50 characters replace the 6 of
    // "%p;%p;" and the result cannot fit where the reference stood.
    EXPECT_STREQ(grown->text, "longer than the referencelonger than the reference");
}

TEST(EzxmlDtd, EntityExpansionIsCapped)
{
    // each level multiplies by ten: 10^10 bytes if expanded in full
    std::string doc = "<!DOCTYPE a [<!ENTITY l0 'laugh'>";
    for (int i = 1; i <= 10; i++) {
        doc += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; k++)
            doc += "&l" + std::to_string(i - 1) + ";";
        doc += "'>";
    }
    doc += "]><a>&l10;</a>";
    auto start = std::chrono::steady_clock::now();
    Parsed x(doc);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(x.error(), "[error near line 1]: entity expansion too large");
    // The text may hold whatever was expanded up to the limit, but has to stay below 64 MiB, which
    // is 64 << 20 bytes.
    EXPECT_LT(strlen(x->text), size_t{64} << 20);
    EXPECT_LT(took, std::chrono::seconds(30)) << "in full it would not end";

    // a moderate expansion (10^4 copies) is still decoded in full
    doc = "<!DOCTYPE a [<!ENTITY l0 'laugh'>";
    for (int i = 1; i <= 4; i++) {
        doc += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; k++)
            doc += "&l" + std::to_string(i - 1) + ";";
        doc += "'>";
    }
    doc += "]><a v='&l2;'>&l4;</a>";
    Parsed y(doc);
    EXPECT_EQ(y.error(), "");
    // "laugh" has 5 bytes: 10^4 copies through l4 make 50000, and 10^2 copies through l2 make the
    // 500 of the attribute.
    EXPECT_EQ(strlen(y->text), 50000u);
    EXPECT_EQ(Attr(y.get(), "v").size(), 500u);
}

TEST(EzxmlDtd, ManyEntitiesReferringToEachOtherAreCheckedQuickly)
{
    // every entity refers twice to the one before: a naive reachability walk
    // would visit 2^n paths
    std::string doc = "<!DOCTYPE a [<!ENTITY e0 'x'>";
    for (int i = 1; i <= 60; i++)
        doc += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i - 1) + ";&e" + std::to_string(i - 1) + ";'>";
    // The name starts with that of e0, where its own chain of references ends; with no error
    // expected, the two must not be confused. The element uses none of the entities, so the time
    // measured is that of checking the declarations and not of expanding them.
    doc += "<!ENTITY e0x '&e60;'>]><a/>";
    auto start = std::chrono::steady_clock::now();
    Parsed x(doc);
    EXPECT_EQ(x.error(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "2^60 paths would not end";
}

TEST(EzxmlInstructions, RecordedByTargetAndWritten)
{
    Parsed x("<?xml version=\"1.0\"?>\n<?style a.css?><?bare?>\n<a><?style inner?>t</a>\n<?style after?>");
    ASSERT_EQ(x.error(), "");
    // The list ends with a null pointer and follows document order, wherever the instruction
    // stood. A target that does not occur gives an empty list and not null, so the first entry can
    // be read without a check.
    const char **style = ezxml_pi(x.get(), "style");
    ASSERT_TRUE(style[0] && style[1] && style[2]);
    EXPECT_STREQ(style[0], "a.css");
    EXPECT_STREQ(style[1], "inner");
    EXPECT_STREQ(style[2], "after");
    EXPECT_EQ(style[3], nullptr);
    const char **bare = ezxml_pi(x.get(), "bare");
    ASSERT_NE(bare[0], nullptr);
    EXPECT_STREQ(bare[0], "");
    // The XML declaration has the form of an instruction but is not recorded as one, and it is
    // missing from the written form as well.
    EXPECT_EQ(ezxml_pi(x.get(), "xml")[0], nullptr);
    EXPECT_EQ(ezxml_pi(x.get(), "none")[0], nullptr);
    EXPECT_EQ(ezxml_pi(nullptr, "style")[0], nullptr);
    // Instructions ahead of the root are written before it, the others after it. The one inside a
    // therefore moves behind the closing tag.
    EXPECT_EQ(ToXml(x.get()), "<?style a.css?>\n<?bare?>\n<a>t</a>\n<?style inner?>\n<?style after?>");
    // a child element is written alone
    Parsed y("<?p x?><a><b>1</b></a>");
    EXPECT_EQ(ToXml(ezxml_child(y.get(), "b")), "<b>1</b>");
}

std::string Utf16(const std::u16string &s, bool bigEndian)
{
    // The byte order mark comes first and tells the parser which order follows.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // For 20AC the bytes are 20 AC in big-endian and AC 20 in little-endian order. A character
    // outside the 16-bit range is already a surrogate pair in the string and comes out as two
    // units.
    for (char16_t c : s) {
        char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

TEST(EzxmlUtf16, BothByteOrdersParseLikeUtf8)
{
    // U+1F600 takes two units here and four bytes in UTF-8, so the conversion has to join a
    // surrogate pair.
    const std::u16string doc = u"<a x='\u00e9'>\u20ac\U0001F600 &amp; <b>\u4e2d</b></a>";
    Parsed utf8("<a x='\xC3\xA9'>\xE2\x82\xAC\xF0\x9F\x98\x80 &amp; <b>\xE4\xB8\xAD</b></a>");
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian" : "little-endian");
        Parsed x(Utf16(doc, be));
        EXPECT_EQ(x.error(), "");
        // Comparing the written forms covers names, values, text and the places of children at
        // once.
        EXPECT_EQ(ToXml(x.get()), ToXml(utf8.get()));
        EXPECT_EQ(Attr(x.get(), "x"), "\xC3\xA9");
    }
}

TEST(EzxmlUtf16, BrokenInputIsBoundsChecked)
{
    struct Case {
        std::string bytes;
        const char *text;
        const char *error;
    };
    const std::string base = Utf16(u"<a>x", false);
    // Drops the two bytes of the byte order mark, so that the closing tag can follow other units
    // in the middle of a document.
    const std::string close = Utf16(u"</a>", false).substr(2);
    static const std::string kHighOnly("\x3D\xD8", 2);  // D83D
    // The length has to be given: the first byte is 0, and without it the string would end up
    // empty.
    static const std::string kLowOnly("\x00\xDE", 2);   // DE00
    // An unpaired surrogate becomes one U+FFFD, EF BF BD in UTF-8. Two high ones in a row give two
    // of them, so the second must be looked at on its own and not be swallowed as the partner of
    // the first.
    const Case kCases[] = {
        {base + kHighOnly + close, "x\xEF\xBF\xBD", ""},
        {base + kLowOnly + close, "x\xEF\xBF\xBD", ""},
        {base + kHighOnly + kHighOnly + close, "x\xEF\xBF\xBD\xEF\xBF\xBD", ""},
        // odd trailing byte ignored
        {base + close + "\x20", "x", ""},
        // a high surrogate as the very last unit, then an odd byte
        {base + close + kHighOnly + "\x01", "x", ""},
        {std::string("\xFF\xFE", 2), "", "[error near line 1]: root tag missing"},
        {std::string("\xFF", 1), "", "[error near line 1]: root tag missing"},
        {std::string("\xFE\xFF\x00", 3), "", "[error near line 1]: root tag missing"},
    };
    for (const Case &c : kCases) {
        Parsed x(c.bytes);
        // The bytes contain NULs and are no readable text, so the trace shows them through
        // PrintToString.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(x.error(), c.error);
        EXPECT_STREQ(x->text, c.text);
    }
}

class EzxmlFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string Write(const std::string &content)
    {
        // The number of files already in the directory goes into the name, so a second call in the
        // same test does not overwrite the first file.
        std::string path = dir_.file("doc" + std::to_string(dir_.files().size()) + ".xml");
        // The stream is a temporary and is closed at the end of this statement, so the content is
        // written out before the path is handed back.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    xmltest::ScratchDir dir_;
};

std::string LargeDoc()
{
    // Every item contains a reference that gets shorter when decoded. A parser that decodes in
    // place thus alters its buffer in 500 spots, which gives the check for an unchanged file its
    // meaning.
    std::string doc = "<list>\n";
    for (int i = 0; i < 500; i++)
        doc += "  <item n=\"" + std::to_string(i) + "\">v&amp;" + std::to_string(i) + "</item>\n";
    return doc + "</list>";
}

void CheckLargeDoc(ezxml_t x)
{
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(ezxml_error(x), "");
    ezxml_t item = ezxml_child(x, "item");
    // 499 is the last item, so the end of the input must have arrived; its text also shows that
    // the reference was decoded.
    EXPECT_STREQ(ezxml_idx(item, 499)->text, "v&499");
    EXPECT_STREQ(ezxml_attr(ezxml_idx(item, 250), "n"), "250");
}

TEST_F(EzxmlFiles, FileIsMappedPrivatelyAndLeftUnchanged)
{
    const std::string content = LargeDoc();
    std::string path = Write(content);
    ezxml_t x = ezxml_parse_file(path.c_str());
    CheckLargeDoc(x);
    ezxml_doc *doc = reinterpret_cast<ezxml_doc *>(x);
    // source_len tells where the text lives: for a file it is the mapped length in whole pages,
    // and -1 stands for a heap buffer, as the pipe and stream tests expect.
    EXPECT_GT(doc->source_len, 0);
    EXPECT_EQ(doc->source_len % sysconf(_SC_PAGESIZE), 0);
    ezxml_free(x);
    // Read again only after the tree is gone, so a change written back when the mapping ends would
    // show up too.
    EXPECT_EQ(Read(path), content);
}

TEST_F(EzxmlFiles, DescriptorWithoutSizeIsReadIntoTheHeap)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string content = LargeDoc();
    // The whole text is written before anything reads it, so it has to fit into the pipe, which
    // holds 65536 bytes by default on Linux; otherwise write() would block.
    ASSERT_LT(content.size(), 65536u);
    ASSERT_EQ(write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // As long as a write end is open, the parser would wait for more instead of seeing the end of
    // the input.
    close(fds[1]);
    ezxml_t x = ezxml_parse_fd(fds[0]);
    // Closed before the tree is looked at: the result must not depend on the descriptor any more.
    close(fds[0]);
    CheckLargeDoc(x);
    EXPECT_EQ(reinterpret_cast<ezxml_doc *>(x)->source_len, -1);
    ezxml_free(x);
}

TEST_F(EzxmlFiles, StreamIsReadToTheEnd)
{
    std::string path = Write(LargeDoc());
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    ezxml_t x = ezxml_parse_fp(fp);
    fclose(fp);
    CheckLargeDoc(x);
    // A stream ends up in the heap even when a regular file is behind it, unlike the same file
    // opened by its path.
    EXPECT_EQ(reinterpret_cast<ezxml_doc *>(x)->source_len, -1);
    ezxml_free(x);
}

TEST_F(EzxmlFiles, UnreadableInputs)
{
    // Input that cannot be read gives null, while a readable but empty file below gives an object
    // with an error. A caller has to check for both.
    EXPECT_EQ(ezxml_parse_file((dir_.path() + "/missing.xml").c_str()), nullptr);
    EXPECT_EQ(ezxml_parse_fd(-1), nullptr);
    std::string path = Write("");
    ezxml_t x = ezxml_parse_file(path.c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(ezxml_error(x), "[error near line 1]: root tag missing");
    ezxml_free(x);
}

TEST_F(EzxmlFiles, Utf16File)
{
    // The mark that Utf16 puts in front travels with the file, so reading by path has to go
    // through the same conversion as text in memory; U+00E9 arrives as two UTF-8 bytes.
    std::string path = Write(Utf16(u"<?xml version='1.0' encoding='UTF-16'?>\n<a>\u00e9</a>", false));
    ezxml_t x = ezxml_parse_file(path.c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(ezxml_error(x), "");
    EXPECT_STREQ(x->text, "\xC3\xA9");
    ezxml_free(x);
}

} // namespace
