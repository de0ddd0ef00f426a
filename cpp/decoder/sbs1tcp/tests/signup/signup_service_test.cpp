// The sign-up service: its address, its requests' fields and the answers of each check.

#include <sbs1tcp/signup/signup_service.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <test_support/fake_http_client.h>
#include <test_support/option_store.h>

namespace kivo::decoder::signup {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr const char* kBase = "http://10.0.0.2:8080";

// The fifth decimal of the latitude is there to be rounded away: -33.86881 must appear in the
// requests as -33.8688.
receiver_location_t sydney() {
    receiver_location_t location;
    location.latitude = -33.86881f;
    location.longitude = 151.2093f;
    location.altitude = 120;
    return location;
}

// Each test gets a new fixture, so answers, recorded requests and printed text do not carry over.
// The client and the stream are declared before the service because members are built in that
// order and the service is constructed from both.
struct ServiceFixture : testing::Test {
    FakeHttpClient http;
    std::ostringstream out;
    SignupService service{http, out, kBase};
};

// get_service_hostname() takes no argument, so it depends on the options that the live OptionStore
// provides. Each case has its own block, which ends one store before the next is built.
TEST(SignupServiceAddress, SchemeAndHostFromTheirOwnOptions) {
    {
        // The receiver's address in host must not redirect the owner's e-mail and key.
        const OptionStore options({}, {{"host", "10.1.1.1:30005"}});
        EXPECT_EQ(get_service_hostname(), "https://signup.kivofeed.net");
    }
    {
        // The host option is taken together with its port, and the scheme is put in front of it.
        const OptionStore options({"--use-http=yes", "--signup-host=10.0.0.2:8080"});
        EXPECT_EQ(get_service_hostname(), "http://10.0.0.2:8080");
    }
    {
        // Only "yes" exactly switches to plain HTTP.
        const OptionStore options({"--use-http=YES"});
        EXPECT_EQ(get_service_hostname(), "https://signup.kivofeed.net");
    }
}

// A byte outside the unreserved set becomes "%" and two hex digits. "&" is 0x26, "=" is 0x3D and
// "#" is 0x23, so "a&skey=X#@b.c" is sent as "a%26skey%3DX%23%40b.c" and stays one value.
TEST(SignupServiceAddress, EmailEncodingKeepsOnlyTheUnreservedBytes) {
    struct Row {
        const char* email;
        const char* sent;
    };
    const Row rows[] = {
        {"a+b@c.de", "a%2Bb%40c.de"},                // "+" and "@" encoded
        {"Az09.-_~@x.y", "Az09.-_~%40x.y"},          // unreserved characters as they are
        {"a&skey=X#@b.c", "a%26skey%3DX%23%40b.c"},  // nothing can add to the query
        {"\xc3\xa9@b.c", "%C3%A9%40b.c"},            // each byte of UTF-8, upper-case hex
    };
    for (const Row& row : rows) {
        EXPECT_EQ(encode_email(row.email), row.sent) << row.email;
    }
}

TEST_F(ServiceFixture, RequestsCarryTheirFieldsInOrder) {
    // This one answer serves all five calls. Its one-letter key would be refused by submit(), but
    // the test looks at the requests alone and ignores what the calls return.
    http.fallback = FakeHttpClient::ok(R"({"result":"success","skey":"K"})");
    const receiver_location_t location = sydney();
    service.check_key("ABCDEFGHIJKLMNOP", "a+b@c.de", std::nullopt);
    service.check_location("a+b@c.de", location, "adsb");
    // An empty key makes submit() send action=register without an skey field. With a key, as in
    // the next call, it sends action=update and puts skey last.
    service.submit("", "a+b@c.de", location, "adsb", "kivofeed");
    service.submit("ABCDEFGHIJKLMNOP", "a+b@c.de", location, "uat", "dazeded-adur");
    // A key typed with "&" is encoded like every other value.
    service.check_key("ABCDEFGH&JKL=NOP", "a@bc", std::nullopt);
    // The verify, register and update requests share this run of fields. Here the e-mail follows
    // the position, while in the check request it follows the key.
    const std::string place =
        "latitude=-33.8688&longitude=151.2093&altitude=120&email=a%2Bb%40c.de";
    // ElementsAre compares the number and the order of the requests too, so an extra or missing
    // request fails as well. The service name given to submit(), such as "dazeded-adur", is not
    // part of any URL.
    EXPECT_THAT(
        http.fetches(),
        ElementsAre("http://10.0.0.2:8080/"
                    "self-service.php?action=check&skey=ABCDEFGHIJKLMNOP&email=a%2Bb%40c.de",
                    "http://10.0.0.2:8080/self-service.php?action=verify&" + place +
                        "&feed_type=adsb&sw=1.0.48-0",
                    "http://10.0.0.2:8080/self-service.php?action=register&" + place +
                        "&feed_type=adsb&sw=1.0.48-0",
                    "http://10.0.0.2:8080/self-service.php?action=update&" + place +
                        "&feed_type=uat&sw=1.0.48-0&skey=ABCDEFGHIJKLMNOP",
                    "http://10.0.0.2:8080/"
                    "self-service.php?action=check&skey=ABCDEFGH%26JKL%3DNOP&email=a%40bc"));
}

// The text is made from the float, not from the decimal literal. The float nearest to 1.00005 lies
// slightly below it and gives 1.0000, while the one nearest to 2.00005 lies slightly above and
// gives 2.0001.
TEST_F(ServiceFixture, CoordinatesRoundToFourDecimalsOfTheStoredFloat) {
    struct Row {
        float latitude;
        float longitude;
        const char* sent;
    };
    // Each expected text ends with "&", which proves that no fifth decimal follows the longitude.
    // Trailing zeros are kept, so 51.47 is sent as 51.4700.
    const Row rows[] = {
        {-33.86881f, 151.2093f, "latitude=-33.8688&longitude=151.2093&"},
        {51.47f, -0.4543f, "latitude=51.4700&longitude=-0.4543&"},  // west is negative
        // Half-way values go to the side the stored float lies on: below, then above.
        {1.00005f, 2.00005f, "latitude=1.0000&longitude=2.0001&"},
    };
    for (const Row& row : rows) {
        receiver_location_t location;
        location.latitude = row.latitude;
        location.longitude = row.longitude;
        service.check_location("a@bc", location, "adsb");
        // Requests pile up over the rows, so back() picks the one just sent. The verdict is of no
        // interest here.
        EXPECT_THAT(http.fetches().back(), HasSubstr(row.sent));
    }
}

// What each answer prints and gives, for the three calls.
TEST_F(ServiceFixture, AnswersOfTheKeyCheck) {
    // The answer holds the curl code, the HTTP status and the body, in that order. The printed
    // text is what must directly follow "Verifying sharing key...".
    struct Row {
        kivo::libcommon::HttpResponse answer;
        const char* required_type;  // null: any
        bool accepted;
        const char* printed;
    };
    // The transfer and the HTTP status are judged before the body, so a "success" that came with a
    // timeout or with status 503 is still refused. After that a missing "result" counts as an
    // error, and a required feed type is compared last.
    const Row rows[] = {
        // Each kind of no answer names the host and what failed.
        {{CURLE_OK, 200, ""},
         nullptr,
         false,
         "Got no response or empty response from the server :( (10.0.0.2:8080: empty answer "
         "with HTTP status 200)\n\n"},
        {{CURLE_COULDNT_CONNECT, 0, ""},
         nullptr,
         false,
         "Got no response or empty response from the server :( (10.0.0.2:8080: Couldn't "
         "connect to server)\n\n"},
        // A failed transfer or an error page counts as no answer, whatever arrived.
        {{CURLE_OPERATION_TIMEDOUT, 0, R"({"result":"success"})"},
         nullptr,
         false,
         "Got no response or empty response from the server :( (10.0.0.2:8080: Timeout was "
         "reached)\n\n"},
        {{CURLE_OK, 503, R"({"result":"success"})"},
         nullptr,
         false,
         "Got no response or empty response from the server :( (10.0.0.2:8080: HTTP status "
         "503)\n\n"},
        {{CURLE_OK, 200, "<html>"}, nullptr, false, "Could not parse server response :(\n\n"},
        // The client's answer cap ends the transfer this way: too big, not unreachable.
        {{CURLE_WRITE_ERROR, 200, R"({"result":"succ)"},
         nullptr,
         false,
         "Could not parse server response :(\n\n"},
        {{CURLE_OK, 200, R"({"result":"error"})"},
         nullptr,
         false,
         "ERROR\n\nUnknown error occured :(\n"},
        {{CURLE_OK, 200, R"({"result":"error","info":"Unknown key"})"},
         nullptr,
         false,
         "ERROR\n\nUnknown key\n"},
        {{CURLE_OK, 200, R"({"info":"no result member"})"},
         nullptr,
         false,
         "ERROR\n\nno result member\n"},
        {{CURLE_OK, 200, R"({"result":"success","info":"Hello","feed_type":"adsb"})"},
         nullptr,
         true,
         "OK\n\nHello\n"},
        {{CURLE_OK, 200, R"({"result":"success","feed_type":"uat"})"}, "uat", true, "OK\n\n\n"},
        {{CURLE_OK, 200, R"({"result":"success","feed_type":"adsb"})"},
         "uat",
         false,
         "ERROR\n\nRegistered feed type (adsb) does not match the requested one (uat)!\n"},
        {{CURLE_OK, 200, "{\"result\":\"success\",\"feed_type\":\"\x1b[2J\"}"},
         "uat",
         false,
         "ERROR\n\nRegistered feed type (\\x1B[2J) does not match the requested one (uat)!\n"},
    };
    for (const Row& row : rows) {
        // The stream is emptied for each row; otherwise text of an earlier row could satisfy the
        // substring check below.
        out.str("");
        http.answer(row.answer);
        // A null pointer becomes an empty optional, which lets a key of whatever feed type pass.
        // With "uat" required, a successful answer for "adsb" is turned into a refusal.
        const auto required =
            row.required_type ? std::optional<std::string>(row.required_type) : std::nullopt;
        EXPECT_EQ(service.check_key("ABCDEFGHIJKLMNOP", "a@bc", required), row.accepted)
            << row.answer.body;
        // The progress text and the outcome are joined in one substring, so nothing may be printed
        // between them.
        EXPECT_THAT(out.str(), HasSubstr(std::string("\nVerifying sharing key...") + row.printed))
            << row.answer.body;
    }
}

// The verdict separates a service that said no from one that gave nothing usable: an error result
// is refused, while an empty or unparsable body is no_answer. The wizard treats the two
// differently.
TEST_F(ServiceFixture, AnswersOfTheLocationCheck) {
    struct Row {
        const char* body;
        LocationVerdict verdict;
        bool uat_allowed;
        const char* printed;
    };
    // The flag uat_allowed is true for the string "1" and false for the number 0 or when the
    // member is missing. A missing summary does not prevent acceptance.
    const Row rows[] = {
        {"", LocationVerdict::no_answer, false,
         "ERROR\nGot no response or empty response from the server :( (10.0.0.2:8080: empty "
         "answer with HTTP status 200)\n"},
        {"{", LocationVerdict::no_answer, false, "Could not parse server response :(\n"},
        {R"({"result":"error","info":"Too close to another receiver"})", LocationVerdict::refused,
         false, "ERROR\n\nToo close to another receiver"},
        {R"({"result":"success","apt":{"summary":"Near SYD"},"uat_allowed":"1"})",
         LocationVerdict::accepted, true, "OK\n\nNear SYD"},
        {R"({"result":"success","apt":{"summary":"Near SYD"},"uat_allowed":0})",
         LocationVerdict::accepted, false, "OK\n\nNear SYD"},
        {R"({"result":"success"})", LocationVerdict::accepted, false, "OK\n\n"},  // nothing to show
    };
    for (const Row& row : rows) {
        out.str("");
        http.answer(FakeHttpClient::ok(row.body));
        const LocationCheck check = service.check_location("a@bc", sydney(), "uat");
        EXPECT_EQ(check.verdict, row.verdict) << row.body;
        EXPECT_EQ(check.uat_allowed, row.uat_allowed) << row.body;
        // The whole output is compared here, not a part of it, so additional text after the
        // outcome fails the row.
        EXPECT_EQ(out.str(),
                  std::string("\nValidating email/location information...") + row.printed)
            << row.body;
    }
}

TEST_F(ServiceFixture, AnswersOfTheRegistration) {
    struct Row {
        const char* body;
        // Three results must be kept apart: no value means that the registration failed, an empty
        // string means success without a key in the answer, and a filled string is the key to
        // store.
        std::optional<std::string> key;
        const char* printed;
    };
    // The last two keys fail for different reasons: "ABCDEFGHIJKLMNO" has only 15 characters,
    // while "ABCDEFGHIJKLMNO_" has 16 but ends in a character that is neither letter nor digit.
    const Row rows[] = {
        {"", std::nullopt,
         "ERROR\nGot no response or empty response from the server :( (10.0.0.2:8080: empty "
         "answer with HTTP status 200)\nPlease check your inbox and try again if you don't receive "
         "your key within the next 15 minutes.\n"},
        {"not json", std::nullopt, "Could not parse server response :(\n"},
        {R"({"result":"fail"})", std::nullopt, "ERROR\n\nUnknown error occured :("},
        {R"({"result":"success","info":"Welcome!","skey":"ABCDEFGHIJKLMNOP"})", "ABCDEFGHIJKLMNOP",
         "OK\n\nWelcome!\n\nTo start sending data now please start the dazeded-adur daemon again "
         "by "
         "running the following command: sudo systemctl start dazeded-adur!\n"},
        {R"({"result":"success"})", "", "OK\n\n\n\nTo start sending data"},  // no key in the answer
        // Nothing but 16 letters or digits is a key; the success text is not shown then.
        {R"({"result":"success","info":"Welcome!","skey":"bad key; receiver=dvbt"})", std::nullopt,
         "ERROR\n\nThe server sent no valid sharing key, the settings were left as they are!\n"},
        {R"({"result":"success","skey":"ABCDEFGHIJKLMNO"})", std::nullopt, "ERROR\n\nThe server"},
        {R"({"result":"success","skey":"ABCDEFGHIJKLMNO_"})", std::nullopt, "ERROR\n\nThe server"},
    };
    for (const Row& row : rows) {
        out.str("");
        http.answer(FakeHttpClient::ok(row.body));
        // The service name passed last appears in the advice on starting the daemon, which is
        // printed only after a success.
        EXPECT_EQ(service.submit("", "a@bc", sydney(), "uat", "dazeded-adur"), row.key) << row.body;
        EXPECT_THAT(out.str(), HasSubstr(std::string("\nSubmitting form data...") + row.printed))
            << row.body;
    }
}

// A member longer than its bound makes the whole answer malformed, whatever else it holds.
TEST_F(ServiceFixture, AnswersPastAMemberBoundAreMalformed) {
    struct Row {
        const char* member;
        std::size_t length;
        bool malformed;
    };
    // Lengths 64 and 65 lie on the two sides of the bound for short members, 1024 and 1025 on
    // those of the bound for texts. The bound also holds for skey and uat_allowed, although the
    // key check prints neither.
    const Row rows[] = {
        {"skey", 200000, true},  // the key that once went into the configuration file
        {"skey", 65, true},       {"result", 65, true},
        {"feed_type", 65, true},  {"uat_allowed", 65, true},
        {"info", 1025, true},     {"info", 1024, false},  // free texts may fill their kilobyte
        {"feed_type", 64, false},
    };
    for (const Row& row : rows) {
        out.str("");
        // The first member of a name is the one read, so the long one comes first.
        const std::string body = std::string("{\"") + row.member + "\":\"" +
                                 std::string(row.length, 'A') +
                                 R"(","result":"success","feed_type":"adsb"})";
        http.answer(FakeHttpClient::ok(body));
        service.check_key("ABCDEFGHIJKLMNOP", "a@bc", std::nullopt);
        // Both directions are compared, so a bound that is too tight fails on the rows of 64 and
        // 1024 just as a missing bound fails on the others.
        EXPECT_EQ(out.str().find("Could not parse server response") != std::string::npos,
                  row.malformed)
            << row.member << " of " << row.length;
    }
    // The summary inside apt is bounded too; the location is then not accepted.
    http.answer(FakeHttpClient::ok(R"({"result":"success","apt":{"summary":")" +
                                   std::string(1025, 'S') + "\"}}"));
    // The summary is 1025 characters long, one above the limit. The "success" in the same answer
    // does not save it, because the answer as a whole is dropped.
    EXPECT_EQ(service.check_location("a@bc", sydney(), "adsb").verdict, LocationVerdict::no_answer);
}

// Escape and OSC sequences of the service could retitle or clear the owner's terminal.
TEST_F(ServiceFixture, ServerTextsReachTheTerminalInert) {
    // The sample holds a title change, a screen clear and the two bytes C2 9B, the UTF-8 form of a
    // control character that terminals may read like ESC followed by "[".
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J\xc2\x9b";
    // In this raw string the backslashes are literal. Each control byte, and each byte of the C2
    // 9B pair, is shown as "\x" with two upper-case digits, while the printable characters between
    // them stay as they are.
    const std::string shown = R"(\x1B]0;owned\x07\x1B[2J\xC2\x9B)";
    // The four answers are queued before the calls and used up in order, so they must stay in step
    // with the calls below: key check, refused location, accepted location, registration.
    http.answer(FakeHttpClient::ok(R"({"result":"success","info":")" + hostile + "\"}"));
    http.answer(FakeHttpClient::ok(R"({"result":"error","info":")" + hostile + "\"}"));
    http.answer(FakeHttpClient::ok(R"({"result":"success","apt":{"summary":")" + hostile + "\"}}"));
    http.answer(FakeHttpClient::ok(R"({"result":"success","info":")" + hostile + "\"}"));
    EXPECT_TRUE(service.check_key("ABCDEFGHIJKLMNOP", "a@bc", std::nullopt));
    EXPECT_EQ(service.check_location("a@bc", sydney(), "adsb").verdict, LocationVerdict::refused);
    EXPECT_EQ(service.check_location("a@bc", sydney(), "adsb").verdict, LocationVerdict::accepted);
    // The answer carries no skey, so submit() returns an empty key. That is still a value, which
    // is why the optional counts as true.
    EXPECT_TRUE(service.submit("", "a@bc", sydney(), "adsb", "kivofeed"));
    const std::string printed = out.str();
    EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
    std::size_t times = 0;
    // The missing escape byte alone would also be satisfied by dropping the text. Counting the
    // escaped form, once for each of the four answers, shows that the owner still gets to read it.
    for (auto at = printed.find(shown); at != std::string::npos; at = printed.find(shown, at + 1)) {
        ++times;
    }
    EXPECT_EQ(times, 4u) << printed;
}

}  // namespace
}  // namespace kivo::decoder::signup
