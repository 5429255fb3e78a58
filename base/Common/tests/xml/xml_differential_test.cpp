// Differential test against libxml2: for well-formed documents (fixed
// examples and a generated corpus, in UTF-8 and UTF-16) the element names,
// decoded attributes (declared defaults included) and texts agree, and the
// text ezxml_toxml writes is well-formed for xmllint and reads back to the
// same tree.
#include "ezxml.h"
#include "xml_test_util.h"
#include "zelsys/runner.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What both parsers must agree on for one element.
struct Canon {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs; // sorted
    std::string text;                                       // direct text pieces
    std::vector<Canon> kids;

    bool operator==(const Canon &o) const
    {
        return name == o.name && attrs == o.attrs && text == o.text && kids == o.kids;
    }
};

// Writes one line per element, indented two spaces per level. PrintToString quotes and escapes
// values, so a carriage return or tab shows up in a diff and a newline inside a text cannot pass
// for a new element line. Check compares these dumps, so a field added to Canon must be printed
// here to be compared.
void Print(const Canon &c, std::ostream &os, int depth)
{
    os << std::string(2 * depth, ' ') << c.name;
    for (const auto &a : c.attrs)
        os << ' ' << a.first << '=' << testing::PrintToString(a.second);
    os << " text=" << testing::PrintToString(c.text) << '\n';
    for (const Canon &k : c.kids)
        Print(k, os, depth + 1);
}

std::string Show(const Canon &c)
{
    std::ostringstream os;
    Print(c, os, 0);
    return os.str();
}

Canon FromEzxml(ezxml_t e)
{
    Canon c;
    c.name = e->name;
    // attrs is a flat list of name, value, name, value, closed by a null name. The test compares
    // addresses, not contents: a pair is kept only if looking its name up returns this very value.
    for (size_t i = 0; e->attrs[i]; i += 2)
        if (ezxml_attr(e, e->attrs[i]) == e->attrs[i + 1])
            c.attrs.emplace_back(e->attrs[i], e->attrs[i + 1]);
    // Only the topmost element is read as an ezxml_doc. Until the loop has climbed to the node
    // without a parent, doc merely carries the pointer, and default_attrs must not be read through
    // it.
    ezxml_doc *doc = reinterpret_cast<ezxml_doc *>(e);
    while (reinterpret_cast<ezxml_t>(doc)->parent)
        doc = reinterpret_cast<ezxml_doc *>(reinterpret_cast<ezxml_t>(doc)->parent);
    // Each list holds an element name at index 0, followed by groups of three starting with
    // attribute name and default value. The third entry is not needed here.
    for (char ***l = doc->default_attrs; *l; l++) {
        if (strcmp((*l)[0], e->name))
            continue;
        for (char **d = *l + 1; *d; d += 3) {
            // A value written in the tag wins over the declared default, and a declaration with a
            // null default, such as #IMPLIED, adds nothing.
            bool own = false;
            for (size_t i = 0; e->attrs[i]; i += 2)
                own = own || !strcmp(e->attrs[i], d[0]);
            if (d[1] && !own)
                c.attrs.emplace_back(d[0], d[1]);
        }
    }
    // The two parsers deliver attributes in different orders, with defaults last here and
    // namespace declarations first in FromLibxml, so both sides sort before comparing.
    std::sort(c.attrs.begin(), c.attrs.end());
    c.text = e->text;
    // next_in_order walks the children as they stand in the document, whatever their names, so a,
    // b, a stays in that order.
    for (ezxml_t k = e->first_child; k; k = k->next_in_order)
        c.kids.push_back(FromEzxml(k));
    return c;
}

// libxml2 splits a prefixed name into prefix and local part. Joining them again gives the written
// form, such as p:Packages. A default namespace has no prefix and leaves the name as it is.
std::string QName(const xmlChar *name, xmlNsPtr ns)
{
    std::string n = reinterpret_cast<const char *>(name);
    if (ns && ns->prefix)
        n = std::string(reinterpret_cast<const char *>(ns->prefix)) + ":" + n;
    return n;
}

Canon FromLibxml(xmlNodePtr e)
{
    Canon c;
    c.name = QName(e->name, e->ns);
    // libxml2 keeps namespace declarations apart from the ordinary attributes, so they are put
    // back as attributes: xmlns:p='urn:p' becomes the pair xmlns:p and urn:p.
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next)
        c.attrs.emplace_back(ns->prefix ? "xmlns:" + std::string(reinterpret_cast<const char *>(ns->prefix)) : "xmlns",
                             reinterpret_cast<const char *>(ns->href));
    for (xmlAttrPtr a = e->properties; a; a = a->next) {
        // The content comes back as a newly allocated string that has to be released with xmlFree
        // after it is copied.
        xmlChar *v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        c.attrs.emplace_back(QName(a->name, a->ns), v ? reinterpret_cast<const char *>(v) : "");
        xmlFree(v);
    }
    std::sort(c.attrs.begin(), c.attrs.end());
    for (xmlNodePtr k = e->children; k; k = k->next) {
        // Text and CDATA pieces are joined across child elements, so text<c/>tail yields
        // "texttail" and the place of c within the text is not compared. Comments and processing
        // instructions add nothing.
        if (k->type == XML_TEXT_NODE || k->type == XML_CDATA_SECTION_NODE)
            c.text += reinterpret_cast<const char *>(k->content);
        else if (k->type == XML_ELEMENT_NODE)
            c.kids.push_back(FromLibxml(k));
    }
    return c;
}

// Parses with libxml2; false when it finds the document not well-formed.
bool LibxmlCanon(const std::string &bytes, Canon *out)
{
    // NOENT replaces entity references with their text, and DTDATTR adds declared default
    // attributes. Without them the tree would lack what FromEzxml reports. NONET keeps the parser
    // off the network.
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "doc.xml", nullptr,
                                  XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET | XML_PARSE_NOERROR |
                                      XML_PARSE_NOWARNING);
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // The tree is copied into Canon strings before xmlFreeDoc releases it. On failure *out is left
    // untouched.
    if (root)
        *out = FromLibxml(root);
    xmlFreeDoc(doc);
    return root != nullptr;
}

// Random well-formed documents in the shapes base and camera files take.
class Generator {
public:
    // The seed is the only source of randomness, so with the same build the seed in a failure
    // label is enough to produce that document again.
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string Document(bool withDecl)
    {
        // Entity names from an earlier document must not survive, or Chars could refer to an
        // entity this document does not declare. Doctype has to run before Element for the same
        // reason: it fills the list.
        entities_.clear();
        declared_.clear();
        std::string d;
        if (withDecl)
            d += Pick({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "<?xml version='1.0'?>\r\n",
                       "<?xml version=\"1.0\" standalone=\"yes\"?>"});
        if (Chance(40))
            d += Doctype();
        d += Misc();
        d += Element(0);
        d += Misc();
        if (Chance(30))
            d += "\n";
        return d;
    }

private:
    bool Chance(unsigned percent) { return rng_() % 100 < percent; }
    // n must not be zero, which is why callers check that entities_ is not empty first.
    size_t Below(size_t n) { return rng_() % n; }
    std::string Pick(std::initializer_list<const char *> l) { return *(l.begin() + Below(l.size())); }

    std::string Name()
    {
        return Pick({"a", "b", "item", "cfg", "x-y", "n.1", "_u", "Package", "event", "logEntry", "msg", "k9"});
    }

    // Text without markup; in attributes (quote given) also without '<'.
    std::string Chars(char quote, size_t max)
    {
        std::string s;
        // max limits the number of pieces, not characters: one piece may be a whole reference such
        // as &quot;&apos;.
        size_t n = Below(max + 1);
        for (size_t i = 0; i < n; i++) {
            switch (Below(20)) {
            case 0: s += "&amp;"; break;
            case 1: s += "&lt;"; break;
            case 2: s += "&gt;"; break;
            case 3: s += "&quot;&apos;"; break;
            case 4: s += Pick({"&#233;", "&#x20AC;", "&#x1F600;", "&#65;", "&#x9;", "&#10;", "&#13;"}); break;
            case 5: s += Pick({"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD"}); break;
            // Raw line ends are subject to XML normalization, while the &#13; of case 4 must
            // survive as a carriage return.
            case 6: s += Pick({"\n", "\r\n", "\t", "\r", "  "}); break;
            case 7:
                if (!entities_.empty())
                    s += "&" + entities_[Below(entities_.size())] + ";";
                break;
            // Inside an attribute only the other kind of quote is added, since the same kind would
            // end the value early. Element content, with quote 0, gets both.
            case 8: s += quote == '"' ? "'" : quote == '\'' ? "\"" : "'\""; break;
            case 9: s += ">"; break;
            // The alphabet has no ']', so the bare '>' of case 9 can never complete the sequence
            // "]]>", which is forbidden in text.
            default: s += static_cast<char>("abcXYZ019 -_.,:;=/?!"[Below(20)]); break;
            }
        }
        return s;
    }

    std::string Doctype()
    {
        std::string d = "<!DOCTYPE root [\n";
        int n = static_cast<int>(Below(4));
        for (int i = 0; i < n; i++) {
            std::string name = "e" + std::to_string(i);
            std::string value;
            size_t parts = 1 + Below(3);
            for (size_t k = 0; k < parts; k++) {
                switch (Below(5)) {
                case 0:
                    if (!entities_.empty()) {
                        value += "&" + entities_[Below(entities_.size())] + ";";
                        break;
                    }
                    // While no entity exists yet, as for e0, there is nothing to refer to and a
                    // fixed piece is used instead.
                    [[fallthrough]];
                case 1: value += Pick({"&#233;", "&#x41;", "&amp;", " two words "}); break;
                default: value += Pick({"zel", "Unit 7", "v1.2", "caf\xC3\xA9"}); break;
                }
            }
            d += "  <!ENTITY " + name + " \"" + value + "\">\n";
            // The name is recorded after its value is built, so e1 may refer to e0 but never to
            // itself or a later entity. That rules out reference cycles, which are not
            // well-formed.
            entities_.push_back(name);
        }
        if (Chance(30))
            d += "  <!-- a comment with <!ENTITY fake 'x'> inside -->\n";
        if (Chance(50))
            d += "  <!ELEMENT root ANY>\n";
        // Attribute lists follow the entities because a default value from Chars may refer to
        // them, and such entities must be declared first. The names d0 and d1 also occur in
        // Attributes, so a tag can override a default.
        int lists = static_cast<int>(Below(3));
        for (int i = 0; i < lists; i++) {
            std::string element = Name();
            std::string attr = "d" + std::to_string(i);
            switch (Below(4)) {
            case 0: d += "  <!ATTLIST " + element + " " + attr + " CDATA \"" + Chars('"', 6) + "\">\n"; break;
            // A tokenized type loses outer spaces and collapses inner runs, so this default reads
            // as "tok1 tok2".
            case 1: d += "  <!ATTLIST " + element + " " + attr + " NMTOKENS \" tok1   tok2 \">\n"; declared_.push_back(attr); break;
            case 2: d += "  <!ATTLIST " + element + " " + attr + " (on|off) 'off' " + attr + "x CDATA #IMPLIED>\n"; break;
            default: d += "  <!ATTLIST " + element + " " + attr + " CDATA #FIXED 'fixed value'>\n"; break;
            }
        }
        return d + "]>\n";
    }

    // Used only outside the root element, where comments, processing instructions and white space
    // are permitted but other text is not.
    std::string Misc()
    {
        std::string s;
        size_t n = Below(3);
        for (size_t i = 0; i < n; i++) {
            if (Chance(50))
                s += "<!-- note " + std::to_string(Below(100)) + " -->";
            else
                s += Pick({"<?style href='a.css'?>", "<?target data?>", "<?bare?>"});
            if (Chance(50))
                s += "\n";
        }
        return s;
    }

    std::string Attributes()
    {
        std::string s;
        static const char *const kNames[] = {"id", "name", "v", "time", "req", "d0", "d1"};
        std::vector<std::string> used;
        size_t n = Below(4);
        for (size_t i = 0; i < n; i++) {
            std::string name = kNames[Below(7)];
            // A repeated attribute name is not well-formed, so a second draw is dropped and the
            // tag may get fewer than n attributes.
            if (std::find(used.begin(), used.end(), name) != used.end())
                continue;
            used.push_back(name);
            char quote = Chance(50) ? '"' : '\'';
            s += Pick({" ", "\n  ", "\t"}) + name + Pick({"=", " = ", "=\n"}) + quote + Chars(quote, 8) + quote;
        }
        return s;
    }

    std::string Element(int depth)
    {
        std::string name = depth == 0 ? "root" : Name();
        std::string s = "<" + name + Attributes();
        if (Chance(20)) {
            return s + Pick({"/>", " />"});
        }
        s += ">";
        // Deep elements get at most one piece of content. A child then follows with a chance of
        // 0.8 * 0.5 * 3/8 = 0.15 per level, so the recursion soon dies out.
        size_t n = depth > 4 ? Below(2) : Below(6);
        for (size_t i = 0; i < n; i++) {
            switch (Below(8)) {
            case 0:
            case 1:
            case 2: s += Element(depth + 1); break;
            case 3: s += "<![CDATA[" + Pick({"<raw> & stuff", "", "a]b", "\r\nx"}) + "]]>"; break;
            case 4: s += Pick({"<!-- c -->", "<?pi in content?>"}); break;
            default: s += Chars(0, 10); break;
            }
        }
        return s + "</" + name + Pick({">", " >"});
    }

    std::mt19937 rng_;
    std::vector<std::string> entities_;
    std::vector<std::string> declared_;
};

// Expects well-formed UTF-8, as the lead byte alone decides how many bytes are read. The byte
// order mark goes first.
std::string ToUtf16(const std::string &utf8, bool bigEndian)
{
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    auto unit = [&](uint32_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        // The mask strips the length bits of the lead byte: C3 A9 gives 3, then 3 << 6 | 0x29 =
        // 0xE9. ASCII is taken whole, because masking 'A' (0x41) with 0x3F would leave 1.
        uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (int k = 1; k <= n; k++)
            cp = cp << 6 | (static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3F);
        i += static_cast<size_t>(n) + 1;
        // Code points above the 16-bit range take two surrogates: 0x1F600 leaves 0xF600, giving
        // 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            unit(0xD800 | ((cp - 0x10000) >> 10));
            unit(0xDC00 | ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

class Differential : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    // Compares both parsers on bytes; keeps ezxml_toxml's text for xmllint.
    void Check(const std::string &bytes, const std::string &label)
    {
        SCOPED_TRACE(label + ": " + testing::PrintToString(bytes));
        Canon theirs;
        // libxml2 judges the document first, so a mistake in the corpus is reported as such and
        // not as a parser difference.
        ASSERT_TRUE(LibxmlCanon(bytes, &theirs)) << "corpus document is not well-formed";
        // ezxml_parse_str takes a writable buffer, so it gets a copy of bytes, which stays alive
        // until after ezxml_free.
        std::vector<char> buf(bytes.begin(), bytes.end());
        ezxml_t x = ezxml_parse_str(buf.data(), buf.size());
        ASSERT_NE(x, nullptr);
        EXPECT_STREQ(ezxml_error(x), "");
        Canon ours = FromEzxml(x);
        EXPECT_EQ(Show(ours), Show(theirs));
        char *out = ezxml_toxml(x);
        std::string written = out;
        free(out);
        ezxml_free(x);

        // what we wrote reads back to the same tree, in both parsers
        Canon back;
        ASSERT_TRUE(LibxmlCanon(written, &back)) << written;
        EXPECT_EQ(Show(back), Show(ours));
        std::vector<char> wbuf(written.begin(), written.end());
        ezxml_t y = ezxml_parse_str(wbuf.data(), wbuf.size());
        EXPECT_STREQ(ezxml_error(y), "");
        EXPECT_EQ(Show(FromEzxml(y)), Show(ours));
        ezxml_free(y);

        // The number of files so far makes each name distinct. The temporary stream closes at the
        // end of its statement, so the text is on disk before LintAll runs.
        std::string path = dir_.file("out" + std::to_string(dir_.files().size()) + ".xml");
        std::ofstream(path, std::ios::binary) << written;
    }

    // xmllint --noout over every written file at once.
    void LintAll()
    {
        std::vector<std::string> argv{"xmllint", "--noout"};
        argv.insert(argv.end(), dir_.files().begin(), dir_.files().end());
        int status = zel::RunProgram(argv);
        // The exit code has a meaning only if the program ended by itself and not by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    xmltest::ScratchDir dir_;
};

TEST_F(Differential, FixedExamples)
{
    // Some results to expect: the line end example reads "l1\nl2\nl3\r", attribute t becomes "p q"
    // while u keeps its spaces, and &f; expands to "zel-A & co".
    static const char *const kDocs[] = {
        "<a>x&lt;y &amp; z</a>",
        "<a>&#x41;&#65;&#233;</a>",
        "<a>l1\r\nl2\rl3&#13;</a>",
        "<a><![CDATA[&lt; and <]]>after</a>",
        "<a v='a\tb\nc' w=\"&#10;&#9;x\"/>",
        "<!DOCTYPE a [<!ATTLIST a t NMTOKENS #IMPLIED u CDATA #IMPLIED>]><a t='  p   q  ' u='  p   q  '/>",
        "<a><b/>text<c/>tail</a>",
        "<?pi before?><!-- c --><a>x</a><!-- after --><?pi after?>",
        "<a><b n='1'/><b n='2'/><c/><b n='3'/></a>",
        "<!DOCTYPE a [<!ATTLIST a d CDATA 'dv'>]><a/>",
        "<!DOCTYPE a [<!ENTITY e 'zel-&#x41;'><!ENTITY f '&e; &amp; co'>]><a v='&f;'>&f;</a>",
        "<a q='\"' s=\"'\">\"quoted\" 'single'</a>",
        "<Manifest xmlns='urn:zel' xmlns:p='urn:p'><p:Packages p:v='1'/></Manifest>",
    };
    for (const char *d : kDocs)
        Check(d, "example");
    LintAll();
}

TEST_F(Differential, GeneratedCorpus)
{
    for (unsigned seed = 1; seed <= 250; seed++) {
        Generator g(seed);
        std::string doc = g.Document(seed % 3 != 0);
        Check(doc, "seed " + std::to_string(seed));
        // Odd seeds such as 3 give little-endian bytes, even ones such as 6 big-endian.
        if (seed % 3 == 0) // no declaration naming UTF-8: also as UTF-16
            Check(ToUtf16(doc, seed % 2 == 0), "utf-16 seed " + std::to_string(seed));
        // A fatal assertion in Check leaves only Check, so the loop has to stop itself after the
        // first failing seed.
        if (HasFailure())
            break;
    }
    LintAll();
}

} // namespace
