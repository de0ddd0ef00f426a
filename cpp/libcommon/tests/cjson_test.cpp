// The JSON reader on tables of texts and service answers, its lookups, bounds and freeing of trees.

#include <libcommon/cjson.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using namespace std::literals;

// A compact picture of a tree: members as name:..., scalars quoted, containers
// bracketed. A child list that disagrees with `count` shows up in the picture.
std::string render(const cjsonnode& node, bool with_name = true) {
    // The recursive call below uses the default for with_name, so passing false drops only the
    // name of the outermost node. The parse tables rely on this: they spell out member names but
    // not the name of the document itself.
    std::string out;
    if (with_name && node.name) {
        out += node.name.get();
        out += ':';
    }
    switch (node.type) {
        case cjson_type::value:
            out += '"';
            // A null value prints as "<null>" inside the quotes, so the picture tells it apart
            // from an empty string, which prints as two quotes with nothing between them.
            out += node.value ? node.value.get() : "<null>";
            out += '"';
            break;
        case cjson_type::array:
        case cjson_type::object: {
            const bool is_array = node.type == cjson_type::array;
            out += is_array ? '[' : '{';
            int children = 0;
            // Children are counted by following the next links, independently of the stored count,
            // so that the two can be compared after the loop.
            for (const cjsonnode* c = node.child.get(); c != nullptr; c = c->next.get()) {
                if (children++ > 0) {
                    out += ',';
                }
                out += render(*c);
            }
            // With two children 1 and 2 but a count of 3 the picture becomes ["1","2"<count 3>].
            // No expected picture holds such a mark, so a wrong count fails an ordinary comparison
            // of pictures.
            if (children != node.count) {
                out += "<count " + std::to_string(node.count) + ">";
            }
            out += is_array ? ']' : '}';
            break;
        }
        case cjson_type::missing:
            out += "<missing>";
            break;
    }
    return out;
}

// A failed parse must leave the document as a fresh one, so every lookup misses.
void expect_empty_document(const cjson& doc) {
    // The name stays "root" and the type goes back to value, not to missing: missing is what a
    // lookup returns, not the state of an empty document. The lookup in the last check may be
    // dereferenced directly, because a miss gives a node and not a null pointer.
    EXPECT_STREQ(doc.name.get(), "root");
    EXPECT_EQ(doc.value, nullptr);
    EXPECT_EQ(doc.child, nullptr);
    EXPECT_EQ(doc.count, 0);
    EXPECT_EQ(doc.type, cjson_type::value);
    EXPECT_EQ(doc["result"]->type, cjson_type::missing);
}

// Parses through the in-place entry point from a buffer of exactly the text's size,
// so that AddressSanitizer catches any read past the terminator.
int parse_in_place(cjson& doc, std::string_view text) {
    // The copy is taken from the view by its length, so a NUL inside the text is copied too, and
    // an empty text leaves a buffer of one byte, the terminator. The buffer is gone when this
    // function returns, while callers inspect the tree afterwards, so the tree must not point into
    // it.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return doc.parse_nd(buffer.data());
}

// One text and the picture that render() must give for it, without the name of the root. The same
// row serves both entry points.
struct ParseCase {
    const char* comment;
    // A view and not a plain pointer, because rows with the sv suffix hold a NUL in the middle:
    // "[1]\0[2"sv has six characters, where a pointer would lose the part from the NUL on.
    std::string_view text;
    const char* tree;  // nullptr: the text must be refused
};

const ParseCase kParseCases[] = {
    // Apostrophes and double quotes delimit strings alike.
    {"single quotes", "{'result':'success','n':42}", R"({result:"success",n:"42"})"},
    {"double quotes", R"({"result":"success","n":42})", R"({result:"success",n:"42"})"},
    {"mixed array items", "[1,'x',{'y':true},[]]", R"(["1","x",{y:"1"},[]])"},
    {"empty object", "{}", "{}"},
    {"empty array", " [ ] ", "[]"},
    {"blanks around tokens", "\r\n\t{ 'a' :\x01'b' ,\n'c' : [ 1 , 2 ] }", R"({a:"b",c:["1","2"]})"},
    // Literals become "1" and "0"; they are matched as prefixes.
    {"null and false", "{'a':null,'b':false}", R"({a:"0",b:"0"})"},
    {"all literals", "[true,false,null]", R"(["1","0","0"])"},
    {"literal run together", "[truefalse]", R"(["1","0"])"},
    {"letter after literal", "{'a':truex}", nullptr},
    {"misspelt literal", "{'a':tru}", nullptr},
    {"literal cut by the end", "[nul", nullptr},
    // Numbers are kept exactly as written, within the token rules.
    {"upper-case exponent", "{'a':1E5}", nullptr},
    {"lower-case exponent", "{'a':1e5}", R"({a:"1e5"})"},
    {"hexadecimal", "{'a':0x12}", R"({a:"0x12"})"},
    {"hexadecimal letters", "{'a':0xff}", nullptr},
    {"two dots", "{'a':1.2.3}", nullptr},
    {"x after a dot", "{'a':.x1}", nullptr},
    {"dot after an x", "{'a':0x1.2}", nullptr},
    {"x in third place", "{'a':12x}", nullptr},
    {"unchecked tokens", "{'a':-1.5e3,'b':007,'c':+-e}", R"({a:"-1.5e3",b:"007",c:"+-e"})"},
    {"29-character number", "[12345678901234567890123456789]",
     R"(["12345678901234567890123456789"])"},
    {"30-character number", "[123456789012345678901234567890]", nullptr},
    {"number then quote", "[1'a']", nullptr},
    // Escapes are read by their own table below; here, where they may stand.
    {"escape in a name", R"({"\u00fc\n":1})", "{\xc3\xbc\n:\"1\"}"},
    {"escape in an array item", R"(["\u00fc\t"])", "[\"\xc3\xbc\t\"]"},
    {"malformed escape in a name", R"({"\u00":1})", nullptr},
    {"malformed escape in an array item", R"(["\ud800"])", nullptr},
    {"control bytes kept", "{\"a\":\"x\x01\x1fy\"}", "{a:\"x\x01\x1fy\"}"},
    {"UTF-8 kept in strings", "{\"a\":\"caf\xc3\xa9\"}", "{a:\"caf\xc3\xa9\"}"},
    // Commas are optional; repeated and trailing ones are accepted, leading ones not.
    {"no comma between members", "{'a':1 'b':2}", R"({a:"1",b:"2"})"},
    {"repeated comma", "[1,,2]", R"(["1","2"])"},
    {"trailing comma", "{'a':1,}", R"({a:"1"})"},
    {"no comma between numbers", "[1 2]", R"(["1","2"])"},
    {"leading comma", "{,'a':1}", nullptr},
    {"only a comma", "[,]", nullptr},
    {"string directly after a string", "['a' 'b']", nullptr},
    // Object members need names, arrays tolerate them.
    {"name without value", "{'a'}", nullptr},
    {"colon without value", "{'a':}", nullptr},
    {"number as name", "{1:2}", nullptr},
    {"bare value in object", "{'a':1,2}", nullptr},
    {"named array item", "['k':5]", R"([k:"5"])"},
    {"duplicate names kept", "{'a':1,'a':2}", R"({a:"1",a:"2"})"},
    // What surrounds the root.
    {"trailing text ignored", "{'a':1}]]]", R"({a:"1"})"},
    {"leading blanks", "\x01\x20\n[1]", R"(["1"])"},
    {"empty text", "", nullptr},
    {"blanks only", " \t\r\n ", nullptr},
    {"string as root", "'a'", nullptr},
    {"number as root", "42", nullptr},
    {"NUL ends the text", "[1]\0[2"sv, R"(["1"])"},
    {"NUL before the close", "[1\0]"sv, nullptr},
    // Bytes 0x80 and above are not blanks outside strings.
    {"high byte before the root", "\xa0[1]", nullptr},
    {"high byte after a number", "[1\xa0]", nullptr},
    {"high byte as a value", "{\"a\":\xc3\xa9}", nullptr},
    {"high byte between members", "{'a':1,\xff'b':2}", nullptr},
    // Cut and mismatched texts.
    {"array without close", "[1", nullptr},
    {"object without close", "{'a':{'b':1}", nullptr},
    {"wrong close of array", "[1}", nullptr},
    {"wrong close of object", "{'a':1]", nullptr},
    {"end inside a name", "{'ab", nullptr},
    {"end inside a value", "{'a':'abc", nullptr},
    {"backslash last", "{'a':'abc\\", nullptr},
    {"end after a name", "{'a' ", nullptr},
    {"end after a colon", "{'a': ", nullptr},
};

// Each row goes through both entry points with a fresh document each, and the two must agree on
// the result and on the tree.
TEST(CjsonParse, TableOfTexts) {
    for (const ParseCase& row : kParseCases) {
        SCOPED_TRACE(row.comment);
        cjson copied;
        cjson in_place;
        const int copied_result = copied.parse_cc(row.text);
        const int in_place_result = parse_in_place(in_place, row.text);
        // EXPECT and not ASSERT, so that one bad row does not hide the rows after it; SCOPED_TRACE
        // adds the row's comment to the failure message.
        EXPECT_EQ(copied_result, row.tree != nullptr ? 1 : 0);
        EXPECT_EQ(in_place_result, copied_result);
        if (row.tree != nullptr) {
            EXPECT_EQ(render(copied, false), row.tree);
            EXPECT_EQ(render(in_place, false), row.tree);
        } else {
            expect_empty_document(copied);
            expect_empty_document(in_place);
        }
    }
}

// The text is placed between double quotes by the test, so a double quote in it needs a backslash,
// or it would end the string early.
struct EscapeCase {
    const char* comment;
    std::string_view text;  // the inside of a string in double quotes
    std::string_view bytes;
};

const EscapeCase kEscapes[] = {
    // The control characters of RFC 8259, n, r and t as always, b and f as well.
    {"backspace", R"(a\bb)", "a\bb"},
    {"form feed", R"(a\fb)", "a\fb"},
    {"line feed", R"(a\nb)", "a\nb"},
    {"carriage return", R"(a\rb)", "a\rb"},
    {"tab", R"(a\tb)", "a\tb"},
    // Any other character stands for itself.
    {"double quote", R"(say \"hi\")", R"(say "hi")"},
    {"apostrophe", R"(it\'s)", "it's"},
    {"backslash", R"(C:\\x)", R"(C:\x)"},
    {"slash", R"(https:\/\/x)", "https://x"},
    {"a letter of no escape", R"(\q\U00fc)", "qU00fc"},
    {"a byte of a UTF-8 character", "\\\xc3\xbc", "\xc3\xbc"},
    // \u and four hexadecimal digits, either case, as UTF-8.
    {"ASCII", R"(\u0041\u007e)", "A~"},
    {"a digit after the four", R"(\u00412)", "A2"},
    {"two bytes", R"(Z\u00fcrich)", "Z\xc3\xbcrich"},
    {"upper-case digits", R"(Z\u00FCrich)", "Z\xc3\xbcrich"},
    {"first of two bytes", R"(\u0080)", "\xc2\x80"},
    {"last of two bytes", R"(\u07ff)", "\xdf\xbf"},
    {"first of three bytes", R"(\u0800)", "\xe0\xa0\x80"},
    {"the euro sign", R"(\u20AC)", "\xe2\x82\xac"},
    {"the last before the surrogates", R"(\ud7ff)", "\xed\x9f\xbf"},
    {"the first after the surrogates", R"(\ue000)", "\xee\x80\x80"},
    {"last of three bytes", R"(\uffff)", "\xef\xbf\xbf"},
    // A surrogate pair is one code point of four bytes.
    {"the first pair", R"(\ud800\udc00)", "\xf0\x90\x80\x80"},
    {"a pair in upper case", R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
    {"the last pair", R"(\udbff\udfff)", "\xf4\x8f\xbf\xbf"},
    {"two pairs in a row", R"(\ud83d\ude00\ud83d\ude01)", "\xf0\x9f\x98\x80\xf0\x9f\x98\x81"},
    // Control characters are kept: escaping them is the business of where they are shown.
    {"escape and C1 controls", R"(\u001b[2J\u009b)", "\x1b[2J\xc2\x9b"},
    // The decoded text ends at a NUL, so U+0000 is left out.
    {"U+0000 left out", R"(a\u0000b)", "ab"},
    {"only U+0000", R"(\u0000)", ""},
};

TEST(CjsonParse, EscapesAndTheirBytes) {
    for (const EscapeCase& row : kEscapes) {
        SCOPED_TRACE(row.comment);
        const std::string text = "{\"a\":\"" + std::string(row.text) + "\"}";
        cjson copied;
        cjson in_place;
        // The result has to be asserted before the text is compared. A failed parse leaves no
        // member "a", and node_text() gives "" for a missing member, which is just what the row
        // with only U+0000 expects.
        ASSERT_EQ(copied.parse_cc(text), 1);
        ASSERT_EQ(parse_in_place(in_place, text), 1);
        // Comparing with a string_view compares characters, not addresses, and reads the decoded
        // text up to its terminating NUL.
        EXPECT_EQ(copied.node_text("a"), row.bytes);
        EXPECT_EQ(in_place.node_text("a"), row.bytes);
    }
}

TEST(CjsonParse, MalformedEscapesFailTheParse) {
    const struct {
        const char* comment;
        const char* text;  // the inside of a string in double quotes
    } rows[] = {
        {"no digits", R"(\u)"},
        {"two digits", R"(\u12)"},
        {"three digits, then text", R"(\u123 )"},
        {"a letter beyond f", R"(\u12g4)"},
        {"a sign", R"(\u+123)"},
        {"a blank", R"(\u 123)"},
        {"a lone high surrogate", R"(\ud800)"},
        {"a high surrogate, then text", R"(\ud83dx)"},
        {"a high surrogate, then another escape", R"(\ud83d\n)"},
        {"a high surrogate, then a letter", R"(\ud83d\u0041)"},
        {"two high surrogates", R"(\ud83d\ud83d)"},
        {"a high surrogate, then a cut escape", R"(\ud83d\ude0)"},
        {"a lone low surrogate", R"(\udc00)"},
        {"the last low surrogate", R"(\udfff)"},
        {"a pair the wrong way round", R"(\ude00\ud83d)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment);
        // A complete member "ok" comes before the malformed one, so the check for an empty
        // document also shows that members already read are thrown away.
        const std::string text = std::string(R"({"ok":"1","a":")") + row.text + "\"}";
        cjson doc;
        EXPECT_EQ(parse_in_place(doc, text), 0);
        expect_empty_document(doc);
    }
}

// begin is the offset of the first byte after the opening bracket and end is the offset of the
// closing one, both counted from the start of the text. In this text of 37 characters the root
// runs from 1 to 36, the list from 25 to 35, and the inner empty array has 33 for both.
TEST(CjsonParse, ContainerOffsets) {
    const std::string text = "{'result':'success','n':[1,{'y':[]}]}";
    cjson doc;
    ASSERT_EQ(doc.parse_cc(text.c_str()), 1);
    EXPECT_EQ(doc.type, cjson_type::object);
    EXPECT_EQ(doc.count, 2);
    EXPECT_EQ(doc.begin, 1u);
    EXPECT_EQ(doc.end, text.size() - 1);

    const cjsonnode* list = doc["n"];
    EXPECT_EQ(list->begin, text.find('[') + 1);
    EXPECT_EQ(list->end, text.size() - 2);
    // index() is called on the first child, not on the array, since it walks along siblings:
    // index(1) from the item 1 is the object that holds 'y'.
    const cjsonnode* inner = (*list->child->index(1))["y"];
    EXPECT_EQ(inner->type, cjson_type::array);
    EXPECT_EQ(inner->begin, text.rfind('[') + 1);
    EXPECT_EQ(inner->end, inner->begin);  // empty: the close is the first byte inside
    // Scalars carry no offsets.
    EXPECT_EQ(doc["result"]->begin, 0u);
    EXPECT_EQ(doc["result"]->end, 0u);
}

// A lookup path: member names separated by '/', "#n" for the n-th item of an array.
const cjsonnode* lookup(const cjsonnode& root, std::string_view path) {
    // Takes one segment per pass and steps from node to node; an empty path gives the root itself.
    // For "feed/server_alt/#1/port" it goes to the member feed, then to its array, then to the
    // second item, then to that item's port.
    const cjsonnode* node = &root;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string segment(path.substr(0, slash));
        // The last segment has no slash after it, so the rest becomes empty and the loop ends
        // after this pass.
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // front() needs at least one character, so a path must not start with a slash or contain
        // two in a row.
        if (segment.front() == '#') {
            // Without children there is no first item to call index() on. Looking up a name on the
            // childless node instead gives the shared missing node, so the caller still gets a
            // node it can inspect.
            if (node->child == nullptr) {
                return (*node)[""];
            }
            // A number past the last item makes index() throw instead of giving a missing node, so
            // a path can test for an absent name in this way but not for an absent item of a
            // filled array.
            node = node->child->index(std::stoi(segment.substr(1)));
        } else {
            node = (*node)[segment.c_str()];
        }
    }
    return node;
}

// A null text asks for a missing member, while "" asks for a member that is present with empty
// text, as "info" is in the first answer.
struct Lookup {
    const char* path;
    const char* text;  // nullptr: the member must be missing
};

struct AnswerCase {
    const char* comment;
    const char* text;
    std::vector<Lookup> lookups;
};

// Values are expected as text whether the answer quotes them or not: the port is "8099" in one
// server entry and 8100 in the next, and both are compared as strings. In the last row the literal
// is split after \xa4, because the c of the next word is a hexadecimal digit and would be read as
// part of the escape.
const AnswerCase kAnswers[] = {
    {"feed configuration with servers, MLAT and airports",
     R"({
  "result": "success",
  "info": "",
  "feed": {
    "feed_id": "12345",
    "feed_type": "adsb",
    "ground": "1",
    "latitude": "51.4700",
    "longitude": -0.4543,
    "range_max_air": 350,
    "full_id": "4100000000001234",
    "server": "feed1.example.net",
    "port": "8099",
    "server_alt": [
      {"server": "feed2.example.net", "port": "8099"},
      {"server": "192.0.2.10", "port": 8100}
    ],
    "x-addr": "0",
    "interval": 1
  },
  "mlat": {"enabled": "1", "server": "mlat.example.net", "server-port": 9090,
           "mode": "udp", "alias": "station \"north\"", "reduce-flow": "0x2"},
  "airports": [{"lat": 51.4706, "lon": -0.461941}, {"lat": "40.6413", "lon": "-73.7781"}]
})",
     {{"result", "success"},
      {"info", ""},
      {"feed/longitude", "-0.4543"},
      {"feed/full_id", "4100000000001234"},
      {"feed/server_alt/#1/server", "192.0.2.10"},
      {"feed/server_alt/#1/port", "8100"},
      {"feed/wants_wifi", nullptr},
      {"mlat/server-port", "9090"},
      {"mlat/alias", "station \"north\""},
      {"mlat/reduce-flow", "0x2"},
      {"airports/#0/lon", "-0.461941"},
      {"airports/#1/lat", "40.6413"},
      {"stats", nullptr}}},
    {"tarsk configuration with numbers and strings of digits",
     R"({"enabled":1,"sent_current_month_bytes":"1048576","limit_month_megabytes":1,)"
     R"("legacy_radar_id":1234,"radar_id":"18446744073709551615",)"
     R"("endpoint_host":"tarsk.example.net","endpoint_port":65536})",
     {{"enabled", "1"},
      {"sent_current_month_bytes", "1048576"},
      {"radar_id", "18446744073709551615"},
      {"endpoint_port", "65536"},
      {"max_airborne_range", nullptr}}},
    {"sign-up verify answer",
     R"({"result":"success","apt":{"summary":"Nearest airport: EGLL, 3.2 km\n"},"uat_allowed":"1"})",
     {{"apt/summary", "Nearest airport: EGLL, 3.2 km\n"}, {"uat_allowed", "1"}}},
    {"sign-up refusal without info",
     R"({"result":"error"})",
     {{"result", "error"}, {"info", nullptr}, {"info/deeper", nullptr}}},
    {"sign-up registration answer with escaped slashes",
     R"({"result":"success","info":"Key sent to you\/your inbox","skey":"0123456789abcdef"})",
     {{"info", "Key sent to you/your inbox"}, {"skey", "0123456789abcdef"}}},
    {"access point list",
     R"([{"name":"home"},{"name":"caf\u00e9"}])",
     {{"#1/name", "caf\xc3\xa9"}}},
    {"sign-up answer as a server's defaults escape it",
     R"({"result":"success","info":"Sch\u00f6n, dass Sie da sind \ud83d\ude80",)"
     R"("apt":{"summary":"N\u00e4chster Flughafen: M\u00fcnchen\n"}})",
     {{"info", "Sch\xc3\xb6n, dass Sie da sind \xf0\x9f\x9a\x80"},
      {"apt/summary",
       "N\xc3\xa4"
       "chster Flughafen: M\xc3\xbcnchen\n"}}},
};

TEST(CjsonParse, ServiceAnswers) {
    for (const AnswerCase& row : kAnswers) {
        SCOPED_TRACE(row.comment);
        cjson doc;
        // The tree must outlive the text it came from.
        ASSERT_EQ(doc.parse_cc(std::string(row.text)), 1);
        for (const Lookup& lookup_case : row.lookups) {
            SCOPED_TRACE(lookup_case.path);
            const cjsonnode* node = lookup(doc, lookup_case.path);
            // lookup() should yield a node even for a miss, and the checks below dereference it,
            // so a null has to stop the test here.
            ASSERT_NE(node, nullptr);
            if (lookup_case.text == nullptr) {
                EXPECT_EQ(node->type, cjson_type::missing);
                // The null value separates a missing member from one that is present but empty.
                EXPECT_EQ(node->value, nullptr);
            } else {
                EXPECT_EQ(node->type, cjson_type::value);
                EXPECT_STREQ(node->value.get(), lookup_case.text);
            }
        }
    }
}

TEST(CjsonLookup, MissingMembersShareOneReadOnlyEmptyNode) {
    // Misses share one node, so a write through the pointer from one miss would show up in the
    // result of the others. The check is made at compile time on the return type; declval supplies
    // a document there without creating one.
    static_assert(std::is_same_v<decltype(std::declval<const cjson&>()["a"]), const cjsonnode*>,
                  "the shared empty node must not be writable through a lookup");
    cjson doc;
    ASSERT_EQ(doc.parse_cc(R"({"feed":{"server":"feed1.example.net"},"list":[1,2]})"), 1);

    // This pointer serves as the reference for the comparisons below, which compare addresses and
    // so prove that it is the same node and not merely an equal one.
    const cjsonnode* missing = doc["mlat"];
    EXPECT_EQ(missing->type, cjson_type::missing);
    EXPECT_EQ(missing->name, nullptr);
    EXPECT_EQ(missing->value, nullptr);
    EXPECT_EQ(missing->child, nullptr);
    EXPECT_EQ(missing->count, 0);
    // Chained lookups below a miss, and misses anywhere, give the same node.
    EXPECT_EQ((*missing)["enabled"], missing);
    // The first of these chains misses inside an object, and the one two lines below steps into a
    // scalar, which has no members. Both must end at the shared node, so callers can chain lookups
    // without checking each step.
    EXPECT_EQ((*(*doc["feed"])["port"])["x"], missing);
    EXPECT_EQ((*doc["feed"])["server"]->type, cjson_type::value);
    EXPECT_EQ((*(*doc["feed"])["server"])["x"], missing);
    EXPECT_EQ(doc[nullptr], missing);
    EXPECT_EQ(doc["Feed"], missing);  // names compare byte for byte

    // Unlike operator[], single_child() reports an absent member as a null pointer, so its result
    // must be checked before use. For a member that exists both return the same node.
    EXPECT_EQ(doc.single_child("mlat"), nullptr);
    EXPECT_EQ(doc.single_child(nullptr), nullptr);
    EXPECT_EQ(doc.single_child("feed"), doc["feed"]);

    // The flag makes no difference to the result for an absent member: either way the text is ""
    // and not null.
    EXPECT_STREQ(doc.node_text("mlat", false), "");
    EXPECT_STREQ(doc.node_text("mlat", true), "");
    EXPECT_STREQ(doc.node_text("feed"), "");  // present, but an object has no text
    EXPECT_STREQ(doc["feed"]->node_text("server"), "feed1.example.net");
    EXPECT_STREQ(missing->node_text("server"), "");
}

TEST(CjsonLookup, DuplicateNamesGiveTheFirst) {
    cjson doc;
    ASSERT_EQ(doc.parse_cc("{'a':'first','b':0,'a':'second'}"), 1);
    // Duplicates are kept in the tree and counted; only the lookup by name stops at the first. The
    // second 'a' can still be reached by its position, index 2.
    EXPECT_EQ(doc.count, 3);
    EXPECT_STREQ(doc.node_text("a"), "first");
    EXPECT_STREQ(doc.child->index(2)->value.get(), "second");
}

TEST(CjsonLookup, IndexWalksSiblingsAndThrowsPastTheEnd) {
    cjson doc;
    ASSERT_EQ(doc.parse_cc("['a','b','c']"), 1);
    const cjsonnode* first = doc.child.get();
    // The count starts at the node index() is called on, not at the head of the list, so index(1)
    // of the second item is the third. Zero and negative numbers give the node itself.
    EXPECT_EQ(first->index(0), first);
    EXPECT_EQ(first->index(-5), first);
    EXPECT_STREQ(first->index(1)->value.get(), "b");
    EXPECT_STREQ(first->index(2)->value.get(), "c");
    EXPECT_STREQ(first->index(1)->index(1)->value.get(), "c");
    // Caught by hand instead of with EXPECT_THROW, because the message is checked as well as the
    // type. ADD_FAILURE covers the case where nothing is thrown, in which the handler would not
    // run.
    try {
        static_cast<void>(first->index(3));
        ADD_FAILURE() << "index past the end did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cjson::index out of bounds!");
    }
    // The empty node is its own first item and has no further ones.
    EXPECT_EQ(doc["x"]->index(0), doc["x"]);
    EXPECT_THROW(static_cast<void>(doc["x"]->index(1)), std::runtime_error);
}

// Wraps the scalar 1 in the given number of containers: a depth of 2 gives [[1]] or {'a':{'a':1}}.
// The scalar is not a level of its own.
std::string nested(int depth, bool objects) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += objects ? "{'a':" : "[";
    }
    text += "1";
    for (int i = 0; i < depth; ++i) {
        text += objects ? "}" : "]";
    }
    return text;
}

TEST(CjsonParse, NestingIsBoundedAt64Levels) {
    struct Row {
        const char* comment;
        int depth;
        bool objects;
        int result;
    } const rows[] = {
        {"64 arrays, the deepest allowed", 64, false, 1},
        {"65 arrays", 65, false, 0},
        {"64 objects", 64, true, 1},
        {"65 objects", 65, true, 0},
        {"far too deep for the stack", 200000, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.comment);
        cjson doc;
        EXPECT_EQ(doc.parse_cc(nested(row.depth, row.objects)), row.result);
        // Accepting the text is not enough, so the tree is walked down as well. The document
        // itself is the first level and the walk stops at the scalar, which makes 64 for the
        // deepest accepted rows.
        if (row.result == 1) {
            int levels = 0;
            for (const cjsonnode* node = &doc; node->type != cjson_type::value;
                 node = node->child.get()) {
                ++levels;
            }
            EXPECT_EQ(levels, row.depth);
        }
    }
    // The bound counts open levels, not how many containers there are.
    std::string wide = "[";
    // The outer bracket is one level and each item adds 63, so the deepest point is exactly at the
    // bound of 64. A counter that was not lowered when a container closes would pass the bound at
    // the second item. The comma after the last item is accepted and adds no item.
    for (int i = 0; i < 1000; ++i) {
        wide += nested(63, false) + ",";
    }
    wide += "]";
    cjson doc;
    EXPECT_EQ(doc.parse_cc(wide), 1);
    EXPECT_EQ(doc.count, 1000);
}

TEST(CjsonParse, EveryCutOfAnAnswerIsRefusedWithoutReadingPastIt) {
    // Holds escapes, both quote kinds, literals, numbers and nesting, so the cuts
    // end inside each kind of token, a trailing backslash and a surrogate pair among them.
    const std::string text =
        R"({"result":"success","info":"a\/b \"q\" \u00fc\ud83d\ude00",'feed':{"ground":true,"port":8099,)"
        R"("server_alt":[{"server":"x","port":-1.5e3},[],null]}})";
    // Starts with the empty text and stops one short of the whole. Even the longest cut lacks the
    // closing brace of the root, so none of them may be accepted.
    for (std::size_t size = 0; size < text.size(); ++size) {
        SCOPED_TRACE(size);
        cjson doc;
        EXPECT_EQ(parse_in_place(doc, std::string_view(text).substr(0, size)), 0);
        expect_empty_document(doc);
    }
    cjson doc;
    // The whole text must parse; otherwise the refusals above could come from a mistake in the
    // text and not from the cut.
    EXPECT_EQ(parse_in_place(doc, text), 1);
}

TEST(CjsonParse, FailedParseEmptiesAReusedDocument) {
    cjson doc;
    ASSERT_EQ(doc.parse_cc("{'a':{'b':[1,2]}}"), 1);
    EXPECT_EQ(doc.type, cjson_type::object);
    // A failure deep inside discards what was read before it.
    EXPECT_EQ(doc.parse_cc("[1,2,{'b':[3,4,x]}]"), 0);
    expect_empty_document(doc);
    ASSERT_EQ(doc.parse_cc("[1]"), 1);
    EXPECT_EQ(doc.type, cjson_type::array);
    // A null text counts as a failed parse and also empties the document, which held [1] until
    // this call.
    EXPECT_EQ(doc.parse_cc(static_cast<const char*>(nullptr)), 0);
    expect_empty_document(doc);
    EXPECT_EQ(doc.parse_nd(nullptr), 0);
    expect_empty_document(doc);
}

// Items are linked through owning next pointers, so freeing them by plain nested destruction would
// take one level of stack per item. The document goes out of scope at the end of the test, which
// runs that teardown on 200000 siblings.
TEST(CjsonParse, LongArraysParseAndFree) {
    constexpr int kItems = 200000;
    std::string text = "[";
    for (int i = 0; i < kItems; ++i) {
        text += "1,";
    }
    text += "]";
    cjson doc;
    ASSERT_EQ(doc.parse_cc(text), 1);
    // The text ends in "1,]", and the trailing comma must not add an item to the count.
    EXPECT_EQ(doc.count, kItems);
    EXPECT_STREQ(doc.child->index(kItems - 1)->value.get(), "1");
}

TEST(CjsonNode, BuildsAndDestroysTrees) {
    // A default node starts as a value, while passing true alone makes a missing node, the kind
    // lookups return for a miss.
    cjsonnode empty;
    EXPECT_EQ(empty.type, cjson_type::value);
    EXPECT_EQ(cjsonnode(true).type, cjson_type::missing);

    // The flag decides where the text goes: true stores it as the name, false as the value, and
    // the other field stays null.
    cjsonnode named("server", true);
    EXPECT_STREQ(named.name.get(), "server");
    EXPECT_EQ(named.value, nullptr);
    cjsonnode valued("8099", false);
    EXPECT_EQ(valued.name, nullptr);
    EXPECT_STREQ(valued.value.get(), "8099");

    cjsonnode parent;
    // Setting a name again replaces the earlier one, and setting a null value clears the field.
    parent.setname("feed");
    parent.setname("mlat");
    parent.setvalue("x");
    parent.setvalue(nullptr);
    EXPECT_STREQ(parent.name.get(), "mlat");
    EXPECT_EQ(parent.value, nullptr);

    // The type is set by hand because render() draws children only for arrays and objects; as a
    // value, the node would print as "<null>".
    parent.type = cjson_type::object;
    // The parent takes ownership of the child, and the returned pointer only refers to it. It
    // stays usable until the parent is destroyed, so first must not be used after destroy() below.
    cjsonnode* first = parent.addchild(std::make_unique<cjsonnode>("server", true));
    first->setvalue("mlat.example.net");
    parent.addchild(std::make_unique<cjsonnode>("port", true))->setvalue("9090");
    // A null child is refused with a null result and leaves the list and the count alone; the
    // picture on the next line would otherwise show a count mark.
    EXPECT_EQ(parent.addchild(nullptr), nullptr);
    EXPECT_EQ(render(parent), R"(mlat:{server:"mlat.example.net",port:"9090"})");
    EXPECT_STREQ(parent.node_text("port"), "9090");

    parent.destroy();
    EXPECT_EQ(parent.name, nullptr);
    EXPECT_EQ(parent.child, nullptr);
    EXPECT_EQ(parent.count, 0);
    // A destroyed node can still be asked for members and answers with the missing node.
    EXPECT_EQ(parent["server"]->type, cjson_type::missing);
}

TEST(CjsonNode, DeepTreesAreFreedWithoutRecursion) {
    // Far deeper than any parse may go: only a non-recursive teardown survives it. destroy()
    // empties the root it is called on, and the leak check sees every node freed.
    auto root = std::make_unique<cjsonnode>();
    // Only a borrowed pointer to the deepest node so far; the root owns the whole tree.
    cjsonnode* tip = root.get();
    // Each pass hangs a node below the tip, moves the tip there and gives it a sibling child
    // first. From the second pass on, the next deeper node comes after that sibling, so the way
    // down alternates between child and next links, and a teardown that flattens only one of the
    // two directions would still recurse deeply.
    for (int i = 0; i < 1000000; ++i) {
        tip = tip->addchild(std::make_unique<cjsonnode>("v", false));
        tip->addchild(std::make_unique<cjsonnode>("sibling", false));
    }
    // Each level's last child leads one level down; the deepest level holds its sibling only.
    int depth = 0;
    for (const cjsonnode* level = root->child.get(); level != nullptr; level = level->child.get()) {
        while (level->next) {
            level = level->next.get();
        }
        ++depth;
    }
    // One level for each of the 1000000 passes, plus the last one that holds only a sibling. This
    // confirms that the tree really has the intended depth before its teardown is tested.
    ASSERT_EQ(depth, 1000001);
    root->destroy();
    EXPECT_EQ(root->child, nullptr);
    EXPECT_EQ(root->count, 0);
    root.reset();
}

}  // namespace
