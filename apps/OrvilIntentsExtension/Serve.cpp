#include "Serve.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "ExtensionHost.h"
#include "platform/base/Mutex.h"
#include "platform/desktop/BusService.h"
#include "platform/desktop/DesktopNotificationServer.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Timer.h"
#include "platform/storage/Config.h"

namespace orvil::extension_host {

namespace {

using platform::BusArgument;
using platform::BusCall;
using platform::BusError;
using platform::BusMethod;
using platform::BusValue;
namespace bus_errors = platform::bus_errors;

constexpr const char* kProgram = "OrvilIntentsExtension";
constexpr const char* kIntentsInterface = "com.kelmo.orvil.Intents1";
constexpr const char* kIntentsPath = "/com/kelmo/orvil/Intents";
constexpr const char* kRunnerInterface = "org.kde.krunner1";
constexpr const char* kRunnerPath = "/runner";
constexpr const char* kSearchInterface = "org.gnome.Shell.SearchProvider2";
constexpr const char* kSearchPath = "/com/kelmo/orvil/SearchProvider";
constexpr const char* kTriggerWord = "orvil";
// The icon installed in the hicolor theme, named in the launcher's matches and the notifications.
constexpr const char* kIcon = "orvil";
// A question longer than this is a mistake (a paste gone wrong), not a question.
constexpr std::size_t kMaxQuestionBytes = 4096;
// The launcher asks at every key; the matches of the last few queries are enough to run one.
constexpr std::size_t kRememberedMatches = 64;
// Questions that may wait behind the one being asked; more are refused, so that a caller that
// floods the service cannot make everyone else wait for its questions.
constexpr int kMaxWaitingQuestions = 4;
// KRunner's match types: a query it was made for; a line that only informs.
constexpr std::int32_t kExactMatch = 100;
constexpr std::int32_t kInformationalMatch = 50;
// The id of the match offered for the trigger word alone; running it asks nothing.
constexpr const char* kHintId = "type-a-question";
constexpr const char* kHintText = "type a question after \"orvil\"";
// KRunner tests its queries against this before it asks Match: the trigger word in any case,
// after any spacing or direction marks (a prefilter: Match itself decides).
constexpr const char* kMatchRegex =
    R"((?i)^[\s\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})"
    R"(\x{200b}-\x{200f}\x{2060}\x{feff}\x{202a}-\x{202e}\x{2066}-\x{2069}]*orvil)";

// One code point of valid UTF-8 (the bus checks what it carries) and its length in bytes; a
// stray byte counts as itself.
std::pair<char32_t, std::size_t> codePointAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    const std::size_t length = lead < 0x80         ? 1
                               : lead >> 5 == 0x6  ? 2
                               : lead >> 4 == 0xE  ? 3
                               : lead >> 3 == 0x1E ? 4
                                                   : 1;
    if (length == 1 || at + length > text.size()) return {lead, 1};
    char32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) point = point << 6 | (byte(i) & 0x3F);
    return {point, length};
}

// Spacing, as a keyboard or an input method types it (U+3000 is the ideographic space).
bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The embedding, override and isolate controls, which can make a text read other than it is.
bool isBidiControl(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Characters that show nothing: a text of these alone (and spacing) is empty.
bool isInvisible(char32_t c) {
    return isSpace(c) || isBidiControl(c) || (c >= 0x200B && c <= 0x200F) || c == 0x2060 ||
           c == 0xFEFF || c == 0x180E || c == 0x061C;
}

std::string_view trimmed(std::string_view text) {
    std::size_t first = text.size(), last = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [point, length] = codePointAt(text, at);
        if (!isSpace(point)) {
            first = std::min(first, at);
            last = at + length;
        }
        at += length;
    }
    return first >= last ? std::string_view() : text.substr(first, last - first);
}

std::string withoutBidiControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [point, length] = codePointAt(text, at);
        if (!isBidiControl(point)) out += text.substr(at, length);
        at += length;
    }
    return out;
}

bool isBlank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto [point, length] = codePointAt(text, at);
        if (!isInvisible(point)) return false;
        at += length;
    }
    return true;
}

std::string joined(const BusValue& terms) {
    std::string text;
    for (const auto& term : terms.items()) text += (text.empty() ? "" : " ") + term.text();
    return text;
}

bool isTriggerWord(std::string_view word) {
    const std::string_view trigger = kTriggerWord;
    if (word.size() != trigger.size()) return false;
    for (std::size_t i = 0; i < trigger.size(); ++i) {
        const char c = word[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != trigger[i])
            return false;
    }
    return true;
}

// Why a text cannot be asked; empty when it can.
std::string problemOfText(std::string_view text) {
    if (isBlank(text)) return "the text is empty";
    if (text.size() > kMaxQuestionBytes)
        return "the text is longer than " + std::to_string(kMaxQuestionBytes) + " bytes";
    return {};
}

// The ids handed to the launcher for the questions it was offered; the bus thread's alone.
class Matches {
  public:
    // The question's id, remembered as the newest: the launcher runs one of its latest matches.
    std::string idFor(const std::string& question) {
        for (auto at = order_.begin(); at != order_.end(); ++at) {
            if (questions_.at(*at) != question) continue;
            std::string id = *at;
            order_.erase(at);
            order_.push_back(id);
            return id;
        }
        const std::string id = "ask-" + std::to_string(next_++);
        questions_.emplace(id, question);
        order_.push_back(id);
        if (order_.size() > kRememberedMatches) {
            questions_.erase(order_.front());
            order_.pop_front();
        }
        return id;
    }
    const std::string* question(const std::string& id) const {
        const auto found = questions_.find(id);
        return found == questions_.end() ? nullptr : &found->second;
    }

  private:
    std::map<std::string, std::string> questions_;
    std::deque<std::string> order_;  // oldest first
    std::uint64_t next_ = 1;
};

BusError stoppingError() {
    return {bus_errors::kFailed, "the service is stopping"};
}

// Questions asked one at a time on the main queue, in the order they came: the conversation is
// one, and its history must take each answer before the next question is sent. The waiting ones
// are kept under a lock, so that the bus thread counts them and drops a departed caller's at once.
class Questions {
  public:
    struct Question {
        IntentKind kind;
        std::string text;
        // The caller's unique name when its question is worth nothing once it has left the bus;
        // empty for the launcher's, whose answers are shown whoever asked.
        std::string caller;
        platform::OnceFunction<void(std::string)> done;  // with the dialog, on the main queue
        platform::OnceFunction<void(BusError)> refused;  // not answered after all, on any thread
    };

    // From any thread. False (nothing queued) when kMaxWaitingQuestions already wait behind the
    // one being asked.
    bool ask(Question question) {
        {
            platform::MutexLock lock(mutex_);
            if (!stopping_) {
                if (waiting_.size() + (underWay_ ? 1 : 0) > kMaxWaitingQuestions) return false;
                waiting_.push_back(std::move(question));
                platform::mainQueue().async([this] { next(); });
                return true;
            }
        }
        std::move(question.refused)(stoppingError());
        return true;
    }
    // From any thread: the waiting questions of a caller that has left the bus are not asked.
    void callerLeft(const std::string& name) {
        std::deque<Question> dropped;  // answered (to nobody) after the lock is left
        platform::MutexLock lock(mutex_);
        for (auto at = waiting_.begin(); at != waiting_.end();) {
            if (at->caller != name) {
                ++at;
                continue;
            }
            dropped.push_back(std::move(*at));
            at = waiting_.erase(at);
        }
    }
    // At exit: the waiting questions, and any that come later, are refused; the one under way
    // goes on.
    void stop() {
        std::deque<Question> refused;
        {
            platform::MutexLock lock(mutex_);
            stopping_ = true;
            refused.swap(waiting_);
        }
        for (auto& question : refused) std::move(question.refused)(stoppingError());
    }
    bool idle() const {
        platform::MutexLock lock(mutex_);
        return !underWay_ && waiting_.empty();
    }
    // After the main queue's last run, when the grace is over: the question under way will get no
    // answer, and its asker is told so rather than left to wonder.
    void abandon() {
        std::shared_ptr<platform::OnceFunction<void(BusError)>> refused;
        {
            platform::MutexLock lock(mutex_);
            refused = std::move(underWayRefused_);
        }
        if (refused)
            std::move (*refused)(
                {bus_errors::kFailed, "the service stopped before the answer came"});
    }

  private:
    // On the main queue.
    void next() {
        std::optional<Question> question;
        {
            platform::MutexLock lock(mutex_);
            if (underWay_ || waiting_.empty()) return;
            underWay_ = true;
            question.emplace(std::move(waiting_.front()));
            waiting_.pop_front();
            underWayRefused_ = std::make_shared<platform::OnceFunction<void(BusError)>>(
                std::move(question->refused));
        }
        auto done =
            std::make_shared<platform::OnceFunction<void(std::string)>>(std::move(question->done));
        performIntent(question->kind, std::move(question->text), [this, done](std::string dialog) {
            std::move (*done)(std::move(dialog));
            {
                platform::MutexLock lock(mutex_);
                underWay_ = false;
                underWayRefused_.reset();
            }
            next();
        });
    }
    mutable platform::Mutex mutex_;
    std::deque<Question> waiting_ ORVIL_GUARDED_BY(mutex_);
    bool underWay_ ORVIL_GUARDED_BY(mutex_) = false;
    bool stopping_ ORVIL_GUARDED_BY(mutex_) = false;
    std::shared_ptr<platform::OnceFunction<void(BusError)>> underWayRefused_
        ORVIL_GUARDED_BY(mutex_);
};

// The dialogs shown as notifications, one after the other on a queue of their own: the server
// may be slow, and the main queue and the bus thread never wait for it.
class Notifications {
  public:
    // After a server has failed (not there, its activation failed, no answer in time) the answers
    // go to stderr alone for this long, rather than each waiting for it to fail again.
    static constexpr std::chrono::seconds kRetryAfter{30};

    void show(std::string dialog) {
        {
            platform::MutexLock lock(mutex_);
            unposted_.push_back(dialog);
        }
        queue_.async([this, dialog = std::move(dialog)] {
            post(dialog);
            platform::MutexLock lock(mutex_);
            unposted_.pop_front();  // the queue takes them in order
        });
    }
    // Waits until the notifications asked for so far are posted, or the deadline; false when it
    // passed first, the answers not posted then written to stderr.
    bool flush(std::chrono::steady_clock::time_point deadline) {
        if (queue_.syncUntil(deadline)) return true;
        platform::MutexLock lock(mutex_);
        for (const auto& dialog : unposted_)
            unshown(dialog, "the notification server did not answer before the exit");
        return false;
    }

  private:
    void post(const std::string& dialog) {
        const auto now = std::chrono::steady_clock::now();
        if (retryAt_ && now < *retryAt_) return unshown(dialog, problem_);
        // Asked once: what the server can do does not change while it runs.
        if (!bodyMarkup_) {
            const auto capabilities = server_.getCapabilities();
            if (!capabilities) return failed(dialog, capabilities.error());
            bodyMarkup_ = std::find(capabilities->begin(), capabilities->end(), "body-markup") !=
                          capabilities->end();
        }
        platform::NotificationContent content;
        content.title = "Orvil";
        content.body = dialog;
        const auto posted = server_.notify(
            platform::DesktopNotifier::notificationFor(content, *bodyMarkup_, {}, {}));
        if (!posted) return failed(dialog, posted.error());
        retryAt_.reset();
    }
    void failed(const std::string& dialog, const std::string& problem) {
        // A server that comes back may be another one: its capabilities are asked again.
        bodyMarkup_.reset();
        problem_ = problem;
        retryAt_ = std::chrono::steady_clock::now() + kRetryAfter;
        unshown(dialog, problem);
    }
    // The journal keeps a service's stderr: the answer is not lost.
    static void unshown(const std::string& dialog, const std::string& problem) {
        std::cerr << kProgram << ": cannot show the answer as a notification: " << problem << "\n"
                  << kProgram << ": the answer: " << dialog << std::endl;
    }

    // The queue's alone.
    platform::DesktopNotificationServer server_;
    std::optional<bool> bodyMarkup_;
    std::optional<std::chrono::steady_clock::time_point> retryAt_;
    std::string problem_;
    platform::Mutex mutex_;
    std::deque<std::string> unposted_ ORVIL_GUARDED_BY(mutex_);  // shown, not yet through
    platform::SerialQueue queue_{"desktop"};
};

// The idle clock: every call and every answer counts as activity.
class Activity {
  public:
    void touch() { last_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
    std::chrono::steady_clock::duration sinceLast() const {
        return std::chrono::steady_clock::now() -
               std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_));
    }

  private:
    std::atomic<std::chrono::steady_clock::rep> last_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
};

struct Service {
    std::unique_ptr<platform::BusService> bus;
    std::string name;  // the well-known name taken
    Questions questions;
    Notifications notifications;
    Activity activity;
    Matches matches;  // the bus thread's alone
    std::atomic<bool> closing{false};
    platform::Mutex timerMutex;
    std::optional<platform::Timer> idleTimer ORVIL_GUARDED_BY(timerMutex);
    std::chrono::milliseconds idleLimit{0};
};

Service& service() {
    static auto* instance = new Service();  // never destroyed: the bus thread may run until exit
    return *instance;
}

BusError tooManyError() {
    return {"org.freedesktop.DBus.Error.LimitsExceeded",
            "too many questions are waiting: " + std::to_string(kMaxWaitingQuestions) +
                " wait behind the one being asked; ask again once one is answered"};
}

// Asks and shows the dialog as a notification; the error to answer the call with when the
// question cannot be taken.
std::optional<BusError> askForTheDesktop(const std::string& question) {
    auto& s = service();
    if (s.closing) return stoppingError();
    const bool taken = s.questions.ask({IntentKind::continueChat,
                                        question,
                                        {},
                                        [](std::string dialog) {
                                            service().activity.touch();
                                            service().notifications.show(std::move(dialog));
                                        },
                                        [question](BusError why) {
                                            std::cerr << kProgram << ": not answered ("
                                                      << why.message << "): " << question << "\n";
                                        }});
    if (!taken) return tooManyError();
    return std::nullopt;
}

BusMethod intentMethod(const char* name, IntentKind kind) {
    return {name, {{"text", "s"}}, {{"dialog", "s"}}, [kind](BusCall call) {
                service().activity.touch();
                const std::string& text = call.arguments()[0].text();
                if (const auto problem = problemOfText(text); !problem.empty())
                    return std::move(call).fail({bus_errors::kInvalidArgs, problem});
                if (service().closing) return std::move(call).fail(stoppingError());
                auto held = std::make_shared<BusCall>(std::move(call));
                const bool taken = service().questions.ask(
                    {kind, held->arguments()[0].text(), held->sender(),
                     [held](std::string dialog) {
                         service().activity.touch();
                         std::move(*held).reply({BusValue::string(std::move(dialog))});
                     },
                     [held](BusError why) { std::move(*held).fail(std::move(why)); }});
                if (!taken) std::move(*held).fail(tooManyError());
            }};
}

// What a query offers: the question after the trigger word, a hint for the trigger word alone,
// nothing for any other query.
struct Offer {
    std::string id;
    std::string question;  // empty for the hint
};
std::optional<Offer> offerFor(std::string_view query) {
    const auto question = questionOfQuery(query);
    if (!question) return std::nullopt;
    if (isBlank(*question)) return Offer{kHintId, {}};
    if (!problemOfText(*question).empty()) return std::nullopt;
    return Offer{service().matches.idFor(*question), *question};
}

std::vector<BusMethod> runnerMethods() {
    auto matchRule = [](BusCall call) {
        service().activity.touch();
        std::vector<BusValue> matches;
        if (const auto offer = offerFor(call.arguments()[0].text())) {
            const bool hint = offer->question.empty();
            matches.push_back(BusValue::structure(
                {BusValue::string(offer->id),
                 BusValue::string("Ask Orvil: " + (hint ? kHintText : offer->question)),
                 BusValue::string(kIcon), BusValue::int32(hint ? kInformationalMatch : kExactMatch),
                 BusValue::number(1.0),
                 BusValue::dictionary({{"actions", BusValue::array("s", {})}})}));
        }
        std::move(call).reply({BusValue::array("(sssida{sv})", std::move(matches))});
    };
    auto run = [](BusCall call) {
        service().activity.touch();
        const std::string& id = call.arguments()[0].text();
        if (id == kHintId) return std::move(call).reply({});
        const std::string* question = service().matches.question(id);
        if (question == nullptr)
            return std::move(call).fail(
                {bus_errors::kInvalidArgs, "no match " + id + " was given"});
        if (auto refused = askForTheDesktop(*question)) return std::move(call).fail(*refused);
        std::move(call).reply({});
    };
    auto actions = [](BusCall call) {
        service().activity.touch();
        std::move(call).reply({BusValue::array("(sss)", {})});
    };
    auto config = [](BusCall call) {
        service().activity.touch();
        // A regular expression rather than trigger words, which KRunner compares case by case.
        std::move(call).reply(
            {BusValue::dictionary({{"MatchRegex", BusValue::string(kMatchRegex)}})});
    };
    auto teardown = [](BusCall call) {
        service().activity.touch();
        std::move(call).reply({});
    };
    return {{"Actions", {}, {{"matches", "a(sss)"}}, actions},
            {"Match", {{"query", "s"}}, {{"matches", "a(sssida{sv})"}}, matchRule},
            {"Run", {{"matchId", "s"}, {"actionId", "s"}}, {}, run},
            {"Config", {}, {{"config", "a{sv}"}}, config},
            {"Teardown", {}, {}, teardown}};
}

std::vector<BusValue> resultsFor(const BusValue& terms) {
    std::vector<BusValue> results;
    if (const auto offer = offerFor(joined(terms))) results.push_back(BusValue::string(offer->id));
    return results;
}

std::vector<BusMethod> searchMethods() {
    auto initial = [](BusCall call) {
        service().activity.touch();
        auto results = resultsFor(call.arguments()[0]);
        std::move(call).reply({BusValue::array("s", std::move(results))});
    };
    auto subsearch = [](BusCall call) {
        service().activity.touch();
        auto results = resultsFor(call.arguments()[1]);
        std::move(call).reply({BusValue::array("s", std::move(results))});
    };
    auto metas = [](BusCall call) {
        service().activity.touch();
        std::vector<BusValue> found;
        // Each id once: a caller that names one id 100000 times must not get a reply of 100000
        // questions of 4096 bytes. Only ids given are kept, so this stays small.
        std::set<std::string> answered;
        for (const auto& id : call.arguments()[0].items()) {
            const std::string* question = service().matches.question(id.text());
            if (question == nullptr && id.text() != kHintId) continue;  // never given: left out
            if (!answered.insert(id.text()).second) continue;
            found.push_back(BusValue::dictionary(
                {{"id", BusValue::string(id.text())},
                 {"name", BusValue::string("Ask Orvil")},
                 {"description", BusValue::string(question ? *question : kHintText)},
                 {"gicon", BusValue::string(kIcon)}}));
        }
        std::move(call).reply({BusValue::array("a{sv}", std::move(found))});
    };
    auto activate = [](BusCall call) {
        service().activity.touch();
        const std::string& id = call.arguments()[0].text();
        if (id == kHintId) return std::move(call).reply({});
        const std::string* question = service().matches.question(id);
        if (question == nullptr)
            return std::move(call).fail(
                {bus_errors::kInvalidArgs, "no result " + id + " was given"});
        if (auto refused = askForTheDesktop(*question)) return std::move(call).fail(*refused);
        std::move(call).reply({});
    };
    auto launch = [](BusCall call) {
        service().activity.touch();
        const std::string terms = joined(call.arguments()[0]);
        // The search asked for, the trigger word left out when it leads.
        const std::string question =
            questionOfQuery(terms).value_or(std::string(trimmed(withoutBidiControls(terms))));
        if (const auto problem = problemOfText(question); !problem.empty())
            return std::move(call).fail({bus_errors::kInvalidArgs, problem});
        if (auto refused = askForTheDesktop(question)) return std::move(call).fail(*refused);
        std::move(call).reply({});
    };
    auto cancel = [](BusCall call) { std::move(call).reply({}); };
    return {{"GetInitialResultSet", {{"terms", "as"}}, {{"results", "as"}}, initial},
            {"GetSubsearchResultSet",
             {{"previous_results", "as"}, {"terms", "as"}},
             {{"results", "as"}},
             subsearch},
            {"GetResultMetas", {{"identifiers", "as"}}, {{"metas", "aa{sv}"}}, metas},
            {"ActivateResult",
             {{"identifier", "s"}, {"terms", "as"}, {"timestamp", "u"}},
             {},
             activate},
            {"LaunchSearch", {{"terms", "as"}, {"timestamp", "u"}}, {}, launch},
            {"Cancel", {}, {}, cancel}};
}

// The bus driver's word that a caller has left: its waiting questions are dropped. Only the
// driver's signal counts; any client can send a NameOwnerChanged of its own to this connection.
void followCallersLeaving(platform::BusService& bus) {
    constexpr const char* kDriver = "org.freedesktop.DBus";
    auto followed =
        bus.subscribe({kDriver, "/org/freedesktop/DBus", kDriver, "NameOwnerChanged"},
                      [](const platform::BusSignal& signal) {
                          if (signal.sender != kDriver || signal.path != "/org/freedesktop/DBus" ||
                              signal.interface != kDriver || signal.arguments.size() != 3)
                              return;
                          const std::string& name = signal.arguments[0].text();
                          if (name.empty() || name[0] != ':' || !signal.arguments[2].text().empty())
                              return;
                          service().questions.callerLeft(name);
                      });
    // Without it the service still works; questions of callers gone are then asked all the same.
    if (!followed)
        std::cerr << kProgram
                  << ": warning: cannot follow callers leaving the bus: " << followed.error()
                  << "\n";
}

void scheduleIdleCheck(std::chrono::steady_clock::duration delay) {
    auto& s = service();
    platform::MutexLock lock(s.timerMutex);
    if (s.closing) return;
    s.idleTimer.emplace(delay, platform::mainQueue(), [] {
        auto& s = service();
        if (!s.questions.idle()) return scheduleIdleCheck(s.idleLimit);
        const auto since = s.activity.sinceLast();
        if (since >= s.idleLimit) return requestExit(0);
        scheduleIdleCheck(s.idleLimit - since);
    });
}

}  // namespace

std::optional<std::string> questionOfQuery(std::string_view query) {
    const std::string text = withoutBidiControls(query);
    const std::string_view rest = trimmed(text);
    const std::size_t length = std::string_view(kTriggerWord).size();
    if (rest.size() < length || !isTriggerWord(rest.substr(0, length))) return std::nullopt;
    std::string_view after = rest.substr(length);
    if (!after.empty()) {
        // The word ends at spacing (any script's) or a colon: "orvil: why", "orvil\u3000why".
        const auto [point, size] = codePointAt(after, 0);
        if (!isSpace(point) && point != ':') return std::nullopt;
        after = trimmed(after);
        if (!after.empty() && after.front() == ':') after = trimmed(after.substr(1));
    }
    return std::string(after);
}

int startServe(const ServeOptions& options) {
    auto& s = service();
    sayChatKeyProblem();
    s.name = platform::config::value(platform::config::kHostBundleId) + "." + kProgram;
    auto connected = platform::BusService::connect({{}, [](std::string why) {
                                                        std::cerr << kProgram << ": " << why
                                                                  << "\n";
                                                        requestExit(1);
                                                    }});
    if (!connected) {
        std::cerr << kProgram << ": " << connected.error() << "\n";
        return 1;
    }
    s.bus = std::move(connected).value();
    const std::vector<platform::BusObject> objects{
        {kIntentsPath,
         {{kIntentsInterface,
           {intentMethod("StartChat", IntentKind::start),
            intentMethod("ContinueChat", IntentKind::continueChat)},
           {}}}},
        {kRunnerPath, {{kRunnerInterface, runnerMethods(), {}}}},
        {kSearchPath, {{kSearchInterface, searchMethods(), {}}}},
    };
    auto fail = [&s](const std::string& why) {
        std::cerr << kProgram << ": " << why << "\n";
        s.bus->stop();
        return 1;
    };
    for (const auto& object : objects)
        if (auto exported = s.bus->exportObject(object); !exported) return fail(exported.error());
    followCallersLeaving(*s.bus);
    if (auto owned = s.bus->requestName(s.name); !owned) return fail(owned.error());
    if (options.exitWhenIdle) {
        s.idleLimit = *options.exitWhenIdle;
        scheduleIdleCheck(s.idleLimit);
    }
    return 0;
}

bool finishServe(std::chrono::steady_clock::time_point deadline) {
    auto& s = service();
    {
        platform::MutexLock lock(s.timerMutex);
        s.closing = true;
        if (s.idleTimer) s.idleTimer->cancel();
    }
    const auto left = [deadline] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(1));
    };
    // The name first: the bus then starts a fresh service for the next caller, rather than
    // handing it to one that is stopping.
    if (s.bus)
        (void)s.bus->callMethodAndWait({"org.freedesktop.DBus",
                                        "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus",
                                        "ReleaseName",
                                        {BusValue::string(s.name)}},
                                       left());
    s.questions.stop();
    bool finished = platform::mainQueue().runUntil([&s] { return s.questions.idle(); }, deadline);
    if (!finished) s.questions.abandon();
    // Within the same grace: a notification server that never answers holds nobody.
    finished = s.notifications.flush(deadline) && finished;
    if (s.bus) s.bus->stop();
    return finished;
}

}  // namespace orvil::extension_host
