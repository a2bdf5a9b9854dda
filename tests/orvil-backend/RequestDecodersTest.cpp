// The pure judges and decoders: every check of the chat form, the getUuid form, the analytics
// and push bodies, the fault format and the answer engine's wire format.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ChatFormBuilder.h"
#include "crypto/DesMgr.h"
#include "orvil-backend/AnswerEngine.h"
#include "orvil-backend/FaultScript.h"
#include "orvil-backend/RequestDecoders.h"
#include "orvil-backend/RsaKeyPair.h"

namespace orvil::backend {
namespace {

using nlohmann::json;
using testing::ChatForm;
using ::testing::HasSubstr;

// ---- chat form ----

class ChatFormJudge : public ::testing::Test {
  protected:
    // Making an RSA pair is slow, so one pair serves a whole suite. ChatFormRejection inherits
    // this, and gtest runs it for that suite too, so each suite makes its own pair and deletes it
    // at its end. No test may keep the pointer beyond that.
    static void SetUpTestSuite() { keys_ = new RsaKeyPair(*RsaKeyPair::generate(1024)); }
    static void TearDownTestSuite() { delete keys_; }

    // Builds a form that passes each check, so a test has to change just the thing it is about.
    // The public key must come from keys_, since judge() decrypts with the private half of the
    // same pair.
    ChatForm form() const {
        ChatForm f;
        f.uId = "0123456789abcdef0123456789abcdef";
        f.publicKey = keys_->publicKeyBase64();
        // In nlohmann::json a braced list of pairs that start with a text becomes an object, so
        // these are two objects in an array: first a message the user sent, then the answer.
        f.history = json::array({{{"is_sent", true}, {"message", "Hi"}},
                                 {{"is_sent", false}, {"message", "Hello! How can I help?"}}});
        return f;
    }
    // The judge gets its decryption as a callback and so needs no key of its own. Tests can pass
    // the real key, as here, or a stub that returns a chosen envelope, as the nesting test does.
    ChatJudgement judge(const FormFields& parts) const {
        return judgeChatForm(parts,
                             [](const std::string& b64) { return keys_->decryptBase64(b64); });
    }
    static RsaKeyPair* keys_;
};
RsaKeyPair* ChatFormJudge::keys_ = nullptr;

TEST_F(ChatFormJudge, AcceptsAFormBuiltAsTheClientBuildsIt) {
    ChatForm f = form();
    ChatJudgement j = judge(f.parts());
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // the failure list of an accepted form.
    EXPECT_FALSE(j.rejection()) << j.failures.front();
    // The default of false makes a check that was never recorded count as failed, so this loop
    // also proves that each of the ten checks ran.
    for (const char* check : {"parts", "decrypt", "routing", "appTime", "priority", "platFormId",
                              "uIdMatches", "pkgNameMatches", "sign", "content"})
        EXPECT_EQ(j.checks.value(check, false), true) << check;
    ASSERT_TRUE(j.content);
    EXPECT_EQ(j.content->question, f.question);
    EXPECT_EQ(j.content->system, f.system);
    ASSERT_EQ(j.content->history.size(), 2u);
    EXPECT_TRUE(j.content->history[0].isSent);
    EXPECT_EQ(j.content->history[1].message, "Hello! How can I help?");
    EXPECT_EQ(j.routing["appTime"], f.appTime);
}

TEST_F(ChatFormJudge, AcceptsAnEnvelopeSpanningSeveralRsaBlocks) {
    ChatForm f = form();
    // A 1024-bit key gives 128-byte blocks, and 11 bytes of padding leave 117 for text. The 200
    // letters alone need two pieces, so the judge has to join the decrypted pieces before it
    // parses them. The name is set before parts() is called, so the plain part and the envelope
    // agree.
    f.pkgName = std::string(200, 'p');  // the envelope no longer fits one 117-byte piece
    ChatJudgement j = judge(f.parts());
    EXPECT_FALSE(j.rejection()) << j.failures.front();
    EXPECT_EQ(j.routing["pkgName"], f.pkgName);
}

// One way to break a good form. The spoil function gets the form and the parts already built from
// it: a change to the parts takes effect at once, while a change to the form does nothing until
// the affected parts are built again. The name ends up in the gtest test name, so it may hold only
// letters and digits and must be unique.
struct BadForm {
    const char* name;
    std::function<void(ChatForm&, FormFields&)> spoil;
    const char* failedCheck;
    const char* reason;
};

// gtest finds this function by argument lookup when it prints a parameter. Without it a failing
// case would be shown as the raw bytes of the struct.
void PrintTo(const BadForm& form, std::ostream* out) {
    *out << form.name;
}

class ChatFormRejection : public ChatFormJudge, public ::testing::WithParamInterface<BadForm> {};

TEST_P(ChatFormRejection, NamesTheFailedCheck) {
    ChatForm f = form();
    // The parts are built before spoil runs, so they start out valid and differ from a good form
    // just where the case changes them.
    FormFields parts = f.parts();
    GetParam().spoil(f, parts);
    ChatJudgement j = judge(parts);
    auto rejection = j.rejection();
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->code, 400);
    EXPECT_THAT(rejection->reason, HasSubstr(GetParam().reason));
    // The default is true here, the reverse of the accepting test: a check that was not recorded
    // at all then fails the expectation instead of passing for a refusal.
    EXPECT_EQ(j.checks.value(GetParam().failedCheck, true), false) << j.checks.dump();
}

// FormFields can hold several values under one name, so emplace alone would add a second part and
// set off the duplicate check. Erasing first removes every value of that name. The DuplicatePart
// case relies on leaving that step out.
void replacePart(FormFields& parts, const std::string& name, const std::string& value) {
    parts.erase(name);
    parts.emplace(name, value);
}

// Seals a changed envelope with the form's own public key, so it still decrypts and the case gets
// past the "decrypt" check to the one it is meant for. The plain parts stay as they were.
void reEncrypt(const ChatForm& f, FormFields& parts, const json& routing) {
    replacePart(parts, "decrypt", testing::rsaEncryptBase64(routing.dump(), f.publicKey));
}

// Changes one field of the routing envelope.
std::function<void(ChatForm&, FormFields&)> routingField(const char* key, json value) {
    // The key and the value are captured by copy because the returned function runs long after
    // this call has ended. A reference to either parameter would dangle by then.
    return [key, value](ChatForm& f, FormFields& p) {
        json r = f.routingEnvelope();
        // Assignment replaces a field that exists and adds one that does not, so the same helper
        // makes the wrong-value cases and the "extra" key case. The value keeps its JSON type: the
        // number 99 is refused where the text "99" is required.
        r[key] = value;
        reEncrypt(f, p, r);
    };
}

// The cases follow the form from its parts through decryption, the envelope and the sign to the
// content. Each should break one thing and keep the rest consistent, otherwise another check could
// fail first and its reason would be reported instead. The last argument turns the case name into
// the test name.
INSTANTIATE_TEST_SUITE_P(
    Checks, ChatFormRejection,
    ::testing::Values(
        BadForm{"MissingSign", [](ChatForm&, FormFields& p) { p.erase("sign"); }, "parts",
                "missing part \"sign\""},
        BadForm{"MissingUid", [](ChatForm&, FormFields& p) { p.erase("uId"); }, "parts",
                "missing part \"uId\""},
        BadForm{"DuplicatePart", [](ChatForm&, FormFields& p) { p.emplace("pkgName", "x"); },
                "parts", "appears more than once"},
        BadForm{"EmptyDecrypt", [](ChatForm&, FormFields& p) { replacePart(p, "decrypt", ""); },
                "decrypt", "is empty"},
        BadForm{"NotWholeBlocks",
                [](ChatForm&, FormFields& p) { replacePart(p, "decrypt", "AAAA"); }, "decrypt",
                "does not decrypt"},
        BadForm{"WrongKey",
                [](ChatForm& f, FormFields& p) {
                    // The second pair has the same size, so the ciphertext is still made of whole
                    // 128-byte blocks and only the key is wrong. The case before it covers the
                    // other failure: "AAAA" decodes to 3 bytes, which is no whole block.
                    auto other = RsaKeyPair::generate(1024);
                    replacePart(p, "decrypt",
                                testing::rsaEncryptBase64(f.routingEnvelope().dump(),
                                                          other->publicKeyBase64()));
                },
                "decrypt", "does not decrypt"},
        BadForm{"EnvelopeNotJson",
                [](ChatForm& f, FormFields& p) {
                    // This text is encrypted correctly, so "decrypt" passes and the failure has to
                    // come from reading the envelope.
                    replacePart(p, "decrypt", testing::rsaEncryptBase64("appTime=1", f.publicKey));
                },
                "routing", "not a JSON object"},
        BadForm{"PriorityAsNumber", routingField("priority", 99), "routing", "lacks a text"},
        BadForm{"EnvelopeExtraKey", routingField("extra", "1"), "routing",
                "unexpected key \"extra\""},
        BadForm{"WrongPriority", routingField("priority", "98"), "priority", "not \"99\""},
        BadForm{"WrongPlatform", routingField("platFormId", "OpenAI ChatGPT"), "platFormId",
                "platFormId"},
        BadForm{"EnvelopeUidDiffers",
                [](ChatForm&, FormFields& p) { replacePart(p, "uId", "someone-else"); },
                "uIdMatches", "routing \"uId\" differs"},
        BadForm{"EnvelopePkgNameDiffers",
                [](ChatForm&, FormFields& p) { replacePart(p, "pkgName", "com.other"); },
                "pkgNameMatches", "routing \"pkgName\" differs"},
        BadForm{"AppTimeNotDecimal",
                [](ChatForm& f, FormFields& p) {
                    // The time is a valid number in exponent form, but the judge wants plain
                    // decimal digits. The envelope and the sign are both made again from the
                    // changed form, so that they agree and the format of the time is what remains
                    // wrong.
                    f.appTime = "1.7e9";
                    reEncrypt(f, p, f.routingEnvelope());
                    replacePart(p, "sign", f.sign());
                },
                "appTime", "not decimal seconds"},
        BadForm{"SignUppercase",
                [](ChatForm& f, FormFields& p) {
                    // The digest itself is right and only its letters change case, which pins the
                    // comparison as case-sensitive.
                    std::string s = f.sign();
                    for (auto& c : s) c = static_cast<char>(std::toupper(c));
                    replacePart(p, "sign", s);
                },
                "sign", "md5hex"},
        BadForm{"SignInWrongOrder",
                [](ChatForm& f, FormFields& p) {
                    // This is a well-formed lowercase MD5 of real form values, so it shows that
                    // the order of the joined values counts and not just the look of the sign.
                    replacePart(p, "sign", crypto::md5Hex(f.uId + f.pkgName + f.appTime));
                },
                "sign", "md5hex"},
        BadForm{"ContentNotJson", [](ChatForm&, FormFields& p) { replacePart(p, "content", "hi"); },
                "content", "not a JSON object"},
        BadForm{"ContentWithoutHistory",
                [](ChatForm&, FormFields& p) {
                    // The other two keys are present and of the right type, so the reason must
                    // name the missing history. An empty history list would be a different thing
                    // from none.
                    replacePart(p, "content", R"({"input_txt":"q","system":""})");
                },
                "content", "\"history_data\" is missing"},
        BadForm{
            "HistoryFlagAsText",
            [](ChatForm&, FormFields& p) {
                // The flag must be a JSON boolean, and the text "true" is not converted. The
                // reason counts history entries from 0, so the first one is entry 0.
                replacePart(
                    p, "content",
                    R"({"input_txt":"q","system":"","history_data":[{"is_sent":"true","message":"m"}]})");
            },
            "content", "history entry 0 \"is_sent\""},
        BadForm{"ContentExtraKey",
                [](ChatForm&, FormFields& p) {
                    // Content is held to exactly its known keys: an additional one is refused by
                    // name, not ignored.
                    replacePart(p, "content",
                                R"({"input_txt":"q","system":"","history_data":[],"model":"x"})");
                },
                "content", "unexpected key \"model\""}),
    [](const auto& info) { return std::string(info.param.name); });

// One request should report as much as possible, so a missing part does not stop the judge. The
// parts that are there are still judged, while "sign" gets no entry at all, because false would
// claim that a sign was compared.
TEST_F(ChatFormJudge, StillJudgesTheRestWhenAPartIsMissing) {
    FormFields parts = form().parts();
    parts.erase("sign");
    ChatJudgement j = judge(parts);
    EXPECT_EQ(j.checks["parts"], false);
    EXPECT_EQ(j.checks["decrypt"], true);
    EXPECT_EQ(j.checks["content"], true);
    EXPECT_FALSE(j.checks.contains("sign"));
}

TEST_F(ChatFormJudge, EmptySystemPromptAndQuestionAreAccepted) {
    ChatForm f = form();
    // Both fields are emptied before parts() builds the content, so they are present with an empty
    // value. That differs from a missing key, which is refused.
    f.system = "";
    f.question = "";
    ChatJudgement j = judge(f.parts());
    EXPECT_FALSE(j.rejection());
}

// ---- nesting ----

std::string nested(std::size_t depth, const std::string& inside = "1") {
    // The depth is the number of brackets: nested(2) gives [[1]].
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

// The scan works on raw text before any parsing, so it has to follow quotes and escapes itself and
// must cope with text that is not valid JSON. The bound is inclusive: with a limit of 2, [[1]]
// passes and [[[1]]] does not.
TEST(JsonNesting, CountsTheArraysAndObjectsOutsideTexts) {
    struct Case {
        std::string text;
        bool deeperThanTwo;
    };
    for (const Case& c : {
             Case{nested(2), false}, Case{nested(3), true}, Case{R"({"a":{"b":{}}})", true},
             Case{R"([{"a":1},{"b":2},[3]])", false},  // siblings do not add up
             Case{R"(["[[[[", "{{{"])", false},        // brackets inside texts
             Case{R"(["\"[[[[", "\\"])", false},       // an escaped quote does not end the text
             Case{R"(["\\", [[[]]]])", true},          // an escaped backslash does
             Case{"]]]]" + nested(2), false},          // stray closers are no credit
             Case{"[[[", true},                        // unclosed, still too deep
         }) {
        EXPECT_EQ(nestsDeeperThan(c.text, 2), c.deeperThanTwo) << c.text;
    }
    // The documented bound, 32 levels, written out rather than read from the code.
    EXPECT_FALSE(nestsDeeperThan(nested(32)));
    // Both calls leave out the limit and so test the default: 32 levels are still accepted and 33
    // are the first to be refused.
    EXPECT_TRUE(nestsDeeperThan(nested(33)));
}

// A text far deeper than any stack: copying or writing it as a value would overflow.
const std::string& hugelyNested() {
    // Built once, at the first call, and kept until the program ends, so the returned reference
    // stays valid. The text is 400,001 characters long: 200,000 brackets on each side of a single
    // digit.
    static const std::string text = nested(200'000);
    return text;
}

TEST(JsonNesting, EveryDecoderRefusesDeepTextsBeforeParsing) {
    const std::string deep = hugelyNested();
    const std::string tooDeep = "nests deeper than 32 levels";
    // The decoders return variants with different success types. This generic lambda needs only
    // the Rejection alternative they share, and reports anything else as accepted.
    auto reasonOf = [](const auto& judged) {
        const auto* rejection = std::get_if<Rejection>(&judged);
        return rejection ? rejection->reason : std::string("accepted");
    };
    EXPECT_EQ(reasonOf(parseOutsideJson(deep, "body")), "body " + tooDeep);
    EXPECT_EQ(reasonOf(parseOutsideJson(nested(32), "body")), "accepted");
    EXPECT_EQ(reasonOf(parseOutsideJson(nested(33), "body")), "body " + tooDeep);
    // A shallow broken text gets its own reason, so the depth message is not a catch-all for
    // whatever fails to parse.
    EXPECT_EQ(reasonOf(parseOutsideJson("[1,", "body")), "body is not JSON");

    EXPECT_EQ(reasonOf(decodeChatContent(R"({"input_txt":)" + deep + "}")), "content " + tooDeep);
    EXPECT_EQ(reasonOf(decodePushReport(R"({"msgId":)" + deep + "}")), "report " + tooDeep);
    EXPECT_EQ(reasonOf(decodeEventReport(R"({"lang":)" + deep + "}")), "upload " + tooDeep);
    // Here the deep part is inside a text, so the body itself is one level deep and passes the
    // first scan. The decoder has to scan again before it parses "eventData". All ten keys are
    // present, so that the reason can't be a missing one.
    json upload{{"appVersion", "1"}, {"channelName", "c"}, {"eventData", deep}, {"lang", "en"},
                {"osVersion", "1"},  {"phoneModel", "p"},  {"pkgName", "k"},    {"requestId", "1"},
                {"uuId", "u"},       {"versionName", ""}};
    EXPECT_EQ(reasonOf(decodeEventReport(upload.dump())), "\"eventData\" " + tooDeep);
    // This decoder reports no reason, so an empty result is all there is to check.
    EXPECT_FALSE(chatCompletionAnswer(R"({"choices":)" + deep + "}"));

    // The routing envelope as it comes out of the RSA layer: an object, copied once judged.
    FormFields parts{
        {"sign", "s"}, {"decrypt", "sealed"}, {"content", "{}"}, {"pkgName", "p"}, {"uId", "u"}};
    // The stub ignores the sealed text and returns the deep envelope directly, which tests the
    // judge's own scan without encrypting hundreds of kilobytes.
    ChatJudgement judgement = judgeChatForm(parts, [&](const std::string&) {
        return std::optional<std::string>(R"({"appTime":)" + deep + "}");
    });
    ASSERT_TRUE(judgement.rejection());
    EXPECT_THAT(judgement.failures, ::testing::Contains("routing envelope " + tooDeep));
    // A null routing value shows that the envelope was not stored after its refusal.
    EXPECT_TRUE(judgement.routing.is_null());
}

// ---- getUuid ----

TEST(UuidRequestJudge, AcceptsTheThreeFieldsWithEmptyValues) {
    // An empty value still counts as present. The same form without "uuId" or "country" is refused
    // in the next test.
    auto form = parseUrlEncodedForm("appId=KM500&uuId=&country=");
    ASSERT_TRUE(form);
    auto judged = judgeUuidRequest(*form, "KM500");
    ASSERT_TRUE(std::holds_alternative<UuidRequest>(judged));
    EXPECT_EQ(std::get<UuidRequest>(judged).uuId, "");
}

// The code tells two kinds of refusal apart: 1 for a well-formed request with an unknown appId,
// 400 for a form of the wrong shape. A repeated field is refused even when both values are the
// same.
TEST(UuidRequestJudge, RefusesMissingFieldsAndUnknownAppIds) {
    struct Case {
        const char* body;
        int code;
        const char* reason;
    };
    for (const Case& c :
         {Case{"appId=KM501&uuId=u&country=en", 1, "unknown appId \"KM501\""},
          Case{"uuId=u&country=en", 400, "missing field \"appId\""},
          Case{"appId=KM500&country=en", 400, "missing field \"uuId\""},
          Case{"appId=KM500&uuId=u", 400, "missing field \"country\""},
          Case{"appId=KM500&appId=KM500&uuId=u&country=en", 400, "more than once"}}) {
        auto judged = judgeUuidRequest(*parseUrlEncodedForm(c.body), "KM500");
        ASSERT_TRUE(std::holds_alternative<Rejection>(judged)) << c.body;
        EXPECT_EQ(std::get<Rejection>(judged).code, c.code) << c.body;
        EXPECT_THAT(std::get<Rejection>(judged).reason, HasSubstr(c.reason)) << c.body;
    }
}

TEST(UrlEncodedForm, DecodesEscapesAndPlusAndRefusesBrokenEscapes) {
    // Each piece tests one rule: "%20" and "+" both become a space, "%2B" becomes a real plus and
    // must not turn into a space afterwards, "c" without an equals sign has an empty value, and
    // "=v" has an empty name.
    auto form = parseUrlEncodedForm("a=x%20y+z&b=%E4%B8%AD&c&=v&&d=%2B");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->find("a")->second, "x y z");
    EXPECT_EQ(form->find("b")->second, "\xE4\xB8\xAD");
    EXPECT_EQ(form->find("c")->second, "");
    EXPECT_EQ(form->find("")->second, "v");
    EXPECT_EQ(form->find("d")->second, "+");
    // An escape needs two hex digits. The cases have none, one, two wrong ones, and a wrong one in
    // the name instead of the value.
    for (const char* broken : {"a=%", "a=%4", "a=%zz", "a%G1=b"})
        EXPECT_FALSE(parseUrlEncodedForm(broken)) << broken;
    // An empty body is a valid form without fields, not a parse failure.
    EXPECT_TRUE(parseUrlEncodedForm("")->empty());
}

// ---- analytics and push bodies ----

json eventUpload() {
    json records = json::array({{{"eventId", "Orvil_siri_app接收"}, {"time", "1700000000123"}},
                                {{"eventId", "e2"}, {"time", "1700000000124"}, {"param1", "x"}}});
    // "eventData" is the dumped text of the records, so the upload is JSON inside JSON and the
    // decoder must parse twice. Each value of the upload is a text, even the numeric requestId.
    return {{"appVersion", "1.0"},    {"channelName", "App Store"}, {"eventData", records.dump()},
            {"lang", "en"},           {"osVersion", "17.0"},        {"phoneModel", "iPhone15,2"},
            {"pkgName", "com.kelmo"}, {"requestId", "1700001234"},  {"uuId", "u-1"},
            {"versionName", "1.0"}};
}

TEST(EventReportDecoder, DecodesTheTenKeysAndTheRecords) {
    auto decoded = decodeEventReport(eventUpload().dump());
    ASSERT_TRUE(std::holds_alternative<EventUpload>(decoded))
        << std::get<Rejection>(decoded).reason;
    const EventUpload& upload = std::get<EventUpload>(decoded);
    // Ten keys come in, and "eventData" moves to the records, which leaves nine parameters.
    EXPECT_EQ(upload.params.size(), 9u);
    EXPECT_FALSE(upload.params.contains("eventData"));
    ASSERT_EQ(upload.records.size(), 2u);
    EXPECT_EQ(upload.records[0]["eventId"], "Orvil_siri_app接收");
    EXPECT_EQ(upload.records[1]["param1"], "x");
}

TEST(EventReportDecoder, RefusesUploadsOfTheWrongShape) {
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
        const char* reason;
    };
    std::vector<Case> cases{
        {"missing key", [](json& u) { u.erase("lang"); }, "lacks \"lang\""},
        {"extra key", [](json& u) { u["extra"] = "x"; }, "unexpected key \"extra\""},
        {"number value", [](json& u) { u["requestId"] = 17; }, "\"requestId\" is not a text"},
        {"eventData not JSON", [](json& u) { u["eventData"] = "[{"; }, "not a JSON array"},
        {"eventData object", [](json& u) { u["eventData"] = "{}"; }, "not a JSON array"},
        {"record without eventId", [](json& u) { u["eventData"] = R"([{"time":"1"}])"; },
         "lacks \"eventId\""},
        {"record time not decimal",
         [](json& u) { u["eventData"] = R"([{"eventId":"e","time":"soon"}])"; },
         "decimal \"time\""},
        {"record number param",
         [](json& u) { u["eventData"] = R"([{"eventId":"e","time":"1","param1":2}])"; },
         "\"param1\" is not a text"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh upload, so the changes do not add up.
        json upload = eventUpload();
        c.spoil(upload);
        auto decoded = decodeEventReport(upload.dump());
        ASSERT_TRUE(std::holds_alternative<Rejection>(decoded)) << c.name;
        EXPECT_THAT(std::get<Rejection>(decoded).reason, HasSubstr(c.reason)) << c.name;
    }
    // Valid JSON is not enough: the upload must be an object at its top level.
    EXPECT_TRUE(std::holds_alternative<Rejection>(decodeEventReport("[]")));
}

// Unlike the event upload, this body has real numbers for reportType, platformType and msgId, and
// its channelName has no space. "App Store" is right there and refused here.
json pushReport() {
    return {{"reportType", 1},        {"platformType", 11},
            {"msgId", 12345},         {"pkgName", "com.kelmo"},
            {"lang", "en-US"},        {"channelName", "AppStore"},
            {"versionName", "1.0.0"}, {"phoneModel", "iPhone"},
            {"osVersion", "17.0"},    {"requestId", "17000000000001234"}};
}

TEST(PushReportDecoder, AcceptsNumberOrTextMsgIdAndAnOptionalVersionName) {
    json withText = pushReport();
    withText["msgId"] = "m-1";
    json withoutVersion = pushReport();
    withoutVersion.erase("versionName");
    for (const json& report : {pushReport(), withText, withoutVersion}) {
        auto decoded = decodePushReport(report.dump(4));  // the clients send it pretty-printed
        ASSERT_TRUE(std::holds_alternative<json>(decoded)) << std::get<Rejection>(decoded).reason;
        // The msgId must come back with the type it was sent with: the number 12345 does not equal
        // the text "12345" in this comparison.
        EXPECT_EQ(std::get<json>(decoded)["msgId"], report["msgId"]);
    }
}

TEST(PushReportDecoder, RefusesReportsOfTheWrongShape) {
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
        const char* reason;
    };
    // versionName may be left out, but when it is there it must be a text. The other cases cover
    // wrong types, a platformType outside the accepted values, missing keys and an unknown one.
    std::vector<Case> cases{
        {"reportType text", [](json& r) { r["reportType"] = "1"; }, "\"reportType\""},
        {"platformType 12", [](json& r) { r["platformType"] = 12; }, "\"platformType\""},
        {"msgId missing", [](json& r) { r.erase("msgId"); }, "\"msgId\""},
        {"msgId object", [](json& r) { r["msgId"] = json::object(); }, "\"msgId\""},
        {"channel with space", [](json& r) { r["channelName"] = "App Store"; }, "\"channelName\""},
        {"lang missing", [](json& r) { r.erase("lang"); }, "\"lang\""},
        {"versionName number", [](json& r) { r["versionName"] = 1; }, "\"versionName\""},
        {"requestId letters", [](json& r) { r["requestId"] = "abc"; }, "\"requestId\""},
        {"extra key", [](json& r) { r["badge"] = 1; }, "unexpected key \"badge\""},
    };
    for (const auto& c : cases) {
        json report = pushReport();
        c.spoil(report);
        auto decoded = decodePushReport(report.dump());
        ASSERT_TRUE(std::holds_alternative<Rejection>(decoded)) << c.name;
        EXPECT_THAT(std::get<Rejection>(decoded).reason, HasSubstr(c.reason)) << c.name;
    }
}

TEST(BodyDecryption, DecryptsTheClientsCiphertextAndRefusesTheRest) {
    std::string key = crypto::DesMgr::encodeBase64("840927kqv");
    // The encryption helper returns Base64 text, but the request body carries the raw bytes, so
    // the text is decoded before it is used as a body.
    auto cipher = crypto::base64Decode(*crypto::desStringFromText("{\"a\":1}", key));
    std::string body(cipher->begin(), cipher->end());
    auto plain = decryptBody(body, key);
    ASSERT_TRUE(std::holds_alternative<std::string>(plain));
    EXPECT_EQ(std::get<std::string>(plain), "{\"a\":1}");

    struct Case {
        std::string body;
        std::string key;
        const char* reason;
    };
    // DES works on blocks of 8 bytes, so the first 7 bytes of the body can't be a whole number of
    // blocks. The last case keeps the body intact and changes the key.
    for (const Case& c :
         {Case{"", key, "empty"}, Case{body.substr(0, 7), key, "whole DES blocks"},
          Case{body, crypto::DesMgr::encodeBase64("another phrase"), "does not decrypt"}}) {
        auto result = decryptBody(c.body, c.key);
        ASSERT_TRUE(std::holds_alternative<Rejection>(result)) << c.reason;
        EXPECT_THAT(std::get<Rejection>(result).reason, HasSubstr(c.reason));
    }
}

TEST(LoopbackAddress, KnowsLoopbackFromTheRest) {
    for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(isLoopbackAddress(yes)) << yes;
    // The near misses rule out a plain prefix match: "1270.0.0.1" starts with 127, and "127.0.0"
    // and "127.0.0.1.5" have the wrong number of parts. "localhost" is a name, not an address.
    for (const char* no : {"", "10.0.0.1", "192.168.1.1", "0.0.0.0", "1270.0.0.1", "127.0.0",
                           "::ffff:10.0.0.1", "::", "fe80::1", "127.0.0.1.5", "localhost"})
        EXPECT_FALSE(isLoopbackAddress(no)) << no;
}

// ---- faults ----

TEST(FaultFormat, ReadsEveryKindOfFault) {
    // fromJson returns either a Fault or a text. std::get throws on the wrong one, so a fault
    // refused by mistake fails the test at that line.
    auto read = [](const char* text) { return Fault::fromJson(json::parse(text)); };
    auto status = std::get<Fault>(read(
        R"({"endpoint":"chatgpt","status":500,"body":"<html>","contentType":"text/html","count":2})"));
    EXPECT_EQ(status.endpoint, Endpoint::chatgpt);
    EXPECT_EQ(status.count, 2);
    EXPECT_EQ(status.status, 500);
    EXPECT_EQ(status.body, "<html>");
    EXPECT_EQ(status.contentType, "text/html");

    // Without a status the fault answers 200, and a body given as JSON is sent as its dumped text.
    auto wrongShape = std::get<Fault>(read(R"({"endpoint":"downLoad","body":{"code":"0"}})"));
    EXPECT_EQ(wrongShape.status, 200);
    EXPECT_EQ(wrongShape.body, R"({"code":"0"})");

    auto empty = std::get<Fault>(read(R"({"endpoint":"analytics","status":502,"body":""})"));
    EXPECT_EQ(empty.body, "");
    auto bytes = std::get<Fault>(read(R"({"endpoint":"push","bodyBase64":"AP8="})"));
    // The length is given explicitly because the first byte is zero, and a plain C string would
    // end there.
    EXPECT_EQ(bytes.body, std::string("\x00\xff", 2));
    auto big = std::get<Fault>(read(R"({"endpoint":"getUuid","bodyBytes":10485760})"));
    EXPECT_EQ(big.body.size(), 10485760u);

    // A fault that only delays leaves the normal answer in place, so replacesAnswer() must be
    // false.
    auto delay = std::get<Fault>(read(R"({"endpoint":"media","delayMs":250})"));
    EXPECT_EQ(delay.delay.count(), 250);
    EXPECT_FALSE(delay.replacesAnswer());
    EXPECT_TRUE(std::get<Fault>(read(R"({"endpoint":"getUuid","drop":true})")).drop);
    EXPECT_EQ(
        std::get<Fault>(read(R"({"endpoint":"chatgpt","pollsUntilReady":4})")).pollsUntilReady, 4);
}

TEST(FaultFormat, RefusesFaultsThatCannotWork) {
    // Each text is valid JSON, so the refusal comes from fromJson itself. Refused are faults
    // without any effect, values out of range, contradictions such as a drop with a status or two
    // sources for the body, and misspelled keys, which would otherwise be lost silently.
    // pollsUntilReady is refused for downLoad, though chatgpt accepts it.
    for (const char* text :
         {R"([])", R"({"status":500})", R"({"endpoint":"nowhere","status":500})",
          R"({"endpoint":"chatgpt"})", R"({"endpoint":"chatgpt","count":0,"status":500})",
          R"({"endpoint":"chatgpt","status":99})", R"({"endpoint":"chatgpt","delayMs":-1})",
          R"({"endpoint":"chatgpt","drop":"yes"})",
          R"({"endpoint":"chatgpt","drop":true,"status":500})",
          R"({"endpoint":"downLoad","pollsUntilReady":2})",
          R"({"endpoint":"chatgpt","bodyBase64":"A"})", R"({"endpoint":"chatgpt","bodyBase64":7})",
          R"({"endpoint":"chatgpt","body":"a","bodyBytes":3})",
          R"({"endpoint":"chatgpt","stauts":500})"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(Fault::fromJson(json::parse(text))))
            << text;
    }
}

TEST(FaultScriptQueue, ServesEachFaultItsCountInOrder) {
    FaultScript script;
    script.add(Fault::answer(Endpoint::push, 500, "", "text/plain", 2));
    script.add(Fault::answer(Endpoint::push, 502, ""));
    EXPECT_FALSE(script.take(Endpoint::analytics));
    EXPECT_EQ(script.take(Endpoint::push)->status, 500);
    // The first fault was added with a count of 2 and has been served once, so it still waits with
    // one use left and both faults are pending.
    EXPECT_EQ(script.pending().size(), 2u);
    EXPECT_EQ(script.take(Endpoint::push)->status, 500);
    EXPECT_EQ(script.take(Endpoint::push)->status, 502);
    EXPECT_FALSE(script.take(Endpoint::push));
}

// ---- answer engine ----

TEST(AnswerEngine, EchoReplyShowsQuestionPromptAndHistory) {
    ChatContent content{"Why is the sky blue?", "Answer briefly", {{true, "Hi"}, {false, "Hello"}}};
    std::string reply = echoReply(content);
    EXPECT_THAT(reply, HasSubstr("\"Why is the sky blue?\""));
    EXPECT_THAT(reply, HasSubstr("\"Answer briefly\""));
    EXPECT_THAT(reply, HasSubstr("2 earlier messages"));
    EXPECT_THAT(reply, HasSubstr("\"Hello\""));
    EXPECT_THAT(echoReply({"q", "", {}}), HasSubstr("start of our conversation"));

    // A long last message is quoted by its start, cut between characters, so answers that quote
    // each other do not grow with the conversation.
    std::string longMessage = "a";
    // Each é takes two bytes and the leading "a" one, so characters start at odd offsets and an
    // even byte limit falls inside a character.
    for (int i = 0; i < 100; ++i) longMessage += "\xc3\xa9";  // é
    std::string quoted = echoReply({"q", "", {{false, longMessage}}});
    // The quoted text starts after the 7 characters of the marker, and the last 2 characters of
    // the reply are dropped as its closing punctuation.
    auto start = quoted.find("mine: \"") + 7;
    std::string excerpt = quoted.substr(start, quoted.size() - start - 2);
    // The expected cut is at 1 + 39 × 2 = 79 bytes. An 80th byte would be half of an é and make
    // the reply invalid UTF-8.
    EXPECT_EQ(excerpt, longMessage.substr(0, 79) + "\u2026");
}

TEST(AnswerEngine, ChatCompletionRequestKeepsTheConversationOrder) {
    json request =
        chatCompletionRequest({"Q", "S", {{true, "u1"}, {false, "a1"}, {true, "u2"}}}, "m");
    EXPECT_EQ(request["model"], "m");
    // The system prompt comes first, then the history in its order, with sent messages as "user"
    // and the others as "assistant". The new question closes the list.
    json expected = json::parse(R"([{"role":"system","content":"S"},{"role":"user","content":"u1"},
        {"role":"assistant","content":"a1"},{"role":"user","content":"u2"},{"role":"user","content":"Q"}])");
    EXPECT_EQ(request["messages"], expected);
}

TEST(AnswerEngine, ReadsTheFirstChoiceOnly) {
    EXPECT_EQ(
        chatCompletionAnswer(R"({"choices":[{"message":{"role":"assistant","content":"Paris"}}]})"),
        "Paris");
    // An empty result stands for each unusable reply: no JSON, the wrong top-level type, no
    // choices, null content, or an error object.
    for (const char* bad :
         {"", "[]", R"({"choices":[]})", R"({"choices":[{"message":{"content":null}}]})",
          R"({"error":{"message":"quota"}})"})
        EXPECT_FALSE(chatCompletionAnswer(bad)) << bad;
}

TEST(AnswerEngine, FilterWordsMatchWithoutCase) {
    // The empty word would be found in any text, so it has to be skipped. The result is the word
    // as it stands in the list, not as it is written in the text.
    std::vector<std::string> words{"", "Forbidden"};
    EXPECT_EQ(findFilterWord("this is FORBIDDEN text", words), "Forbidden");
    EXPECT_FALSE(findFilterWord("all fine", words));
    EXPECT_FALSE(findFilterWord("anything", {}));
}

TEST(AnswerEngine, SplitsBaseUrls) {
    using P = std::pair<std::string, std::string>;
    // The port stays with the host and the trailing slash is dropped, so that a path can be
    // appended without doubling it. A URL without a path gives an empty second part.
    EXPECT_EQ(ChatCompletionClient::splitBaseUrl("http://127.0.0.1:8080/v1/"),
              P("http://127.0.0.1:8080", "/v1"));
    EXPECT_EQ(ChatCompletionClient::splitBaseUrl("https://api.example.test"),
              P("https://api.example.test", ""));
    // Refused are another scheme, an empty host and a missing scheme.
    EXPECT_FALSE(ChatCompletionClient::splitBaseUrl("ftp://x/v1"));
    EXPECT_FALSE(ChatCompletionClient::splitBaseUrl("http:///v1"));
    EXPECT_FALSE(ChatCompletionClient::splitBaseUrl("127.0.0.1:8080"));
}

}  // namespace
}  // namespace orvil::backend
