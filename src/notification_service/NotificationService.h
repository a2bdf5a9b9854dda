#pragma once
// The notification service extension's principal class, one object per incoming push. A push that
// carries "msgId" is reported to the push-report server (DES-encrypted JSON), and a "picUrl" it
// names is downloaded and attached before the content is handed back for display.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Mutex.h"
#include "platform/base/OnceFunction.h"
#include "platform/http/HttpSession.h"
#include "platform/notifications/NotificationContent.h"

namespace orvil::notification {

class NotificationService : public std::enable_shared_from_this<NotificationService> {
  public:
    // Shows the final content. Called again when a download completes after time ran out. Runs
    // on the thread that called the entry (or serviceExtensionTimeWillExpire()) when there is
    // nothing to download, otherwise on the media download's session queue.
    using ContentHandler = std::function<void(platform::NotificationContent)>;
    // Called exactly once, with the attachment or with none: at once on the calling thread for a
    // URL that is not fetched, otherwise on the download session's own serial queue.
    using AttachmentCompletion = platform::OnceFunction<void(platform::NotificationAttachmentRef)>;

    // Path of the arrival report below the push-report server's base URL.
    static constexpr const char* kReportPath =
        "kelmoPush/1.0.1/pushClient/pushDataReport.html?osType=2";
    static constexpr std::chrono::seconds kReportTimeout{25};
    // Resends after transport errors: waits of 1 s, doubling to at most 30 s, 8 sends in all. The
    // reports of all pushes share one session, whose network thread also keeps the resends'
    // due times, so a push whose report waits costs no thread.
    static constexpr int kMaxReportSends = 8;
    static constexpr std::chrono::seconds kFirstResendWait{1};
    static constexpr std::chrono::seconds kLongestResendWait{30};
    // Shortens the report's time-out and bounds the download's wait for data likewise, in
    // milliseconds, so tests can run servers that never answer; read at every push.
    static constexpr const char* kTimeoutEnv = "ORVIL_NOTIFICATION_TIMEOUT_MS";
    // Downloads larger than the largest attachment the platform takes are abandoned early.
    static constexpr std::int64_t kMaxDownloadBytes = 50LL * 1024 * 1024;

    // How the arrival report ended: nothing once a send was answered (whatever the answer), else
    // "not delivered: " or, when a send may have reached the server though its answer was lost,
    // "not confirmed: ", followed by the request and what its sends met. Runs on the report
    // session's queue, or on the entry's thread when the report cannot be written.
    using ReportOutcome = platform::OnceFunction<void(std::optional<std::string> undelivered)>;

    static std::shared_ptr<NotificationService> create();

    // For the one running the extension, set before the entry: told once how the report ended
    // (never for a push without "msgId").
    void setReportOutcomeHandler(ReportOutcome handler);
    // Bounds the attachment download as a whole (the push's time limit and what the platform
    // grants after it), so that a late download cannot linger; none: the session's default.
    void setDownloadTimeLimit(std::chrono::milliseconds limit);
    // While the report is still on its way: what became of its sends so far, worded as the
    // outcome above (a send under way may have reached the server).
    std::optional<std::string> reportUnderWay() const;

    // Entry from the platform: returns at once, the work it starts finishes on other threads.
    void didReceiveNotificationRequestWithContentHandler(
        const platform::NotificationRequest& request, ContentHandler contentHandler);
    // The platform's time for this push is running out: hand over the content as it stands.
    void serviceExtensionTimeWillExpire();
    // Sends arriveRequest on requestSession; resends after a transport error.
    void startRequest();

    // Downloads the media at `urlString` and makes an attachment of it. Only http and https URLs
    // are fetched; anything else gets the completion with none at once.
    void loadAttachmentForUrlStringCompletionHandle(const std::string& urlString,
                                                    AttachmentCompletion completion);
    static std::string fileExtensionForMediaType(const std::string& urlString);

    // "sys-clientVersion": the ORVIL_CLIENT_VERSION setting; nothing when it is empty.
    static std::optional<std::string> appVersion();
    static std::optional<std::string> encryptUseDESKey(const std::string& text,
                                                       const std::string& preparedKey);
    static std::optional<std::string> DESStringFromTextKey(const std::string& text,
                                                           const std::string& preparedKey);
    static std::string encodeBase64(const std::string& text);
    // The marketing model name of this device's hardware identifier.
    static std::string deviceVersion();
    static std::string deviceVersionForIdentifier(const std::string& hardwareIdentifier);

    ContentHandler contentHandler() const;
    std::shared_ptr<platform::MutableNotificationContent> bestAttemptContent() const;
    std::shared_ptr<platform::HttpSession> requestSession() const;
    std::optional<platform::HttpRequest> arriveRequest() const;

  private:
    NotificationService() = default;
    platform::Value::Dictionary arrivalReport(const platform::Value& msgId) const;
    // The encrypted report; nothing when it cannot be written (text that is not UTF-8, no DES).
    std::optional<std::string> reportBody(const platform::Value& msgId) const;
    // Makes arriveRequest and requestSession for the body and starts the first send.
    void sendReport(std::string body);
    static std::string requestId();
    void reportCompleted(
        const platform::Expected<platform::HttpResult, platform::HttpError>& result);
    // One send of arriveRequest, leaving no earlier than `due` when there is one.
    void send(std::optional<std::chrono::steady_clock::time_point> due);
    void reportEnded(std::optional<std::string> undelivered);
    // The session every report is sent on; never destroyed.
    static std::shared_ptr<platform::HttpSession> reportSession();

    mutable platform::Mutex mutex_;
    ContentHandler contentHandler_ ORVIL_GUARDED_BY(mutex_);
    std::shared_ptr<platform::MutableNotificationContent> bestAttemptContent_
        ORVIL_GUARDED_BY(mutex_);
    std::shared_ptr<platform::HttpSession> requestSession_ ORVIL_GUARDED_BY(mutex_);
    std::optional<platform::HttpRequest> arriveRequest_ ORVIL_GUARDED_BY(mutex_);
    int reportSends_ ORVIL_GUARDED_BY(mutex_) = 0;
    ReportOutcome reportOutcome_ ORVIL_GUARDED_BY(mutex_);
    bool reportUnderWay_ ORVIL_GUARDED_BY(mutex_) = false;
    std::optional<std::string> lastSendError_ ORVIL_GUARDED_BY(mutex_);
    // Whether a send that failed may have reached the server first; when the latest send leaves.
    bool mayHaveArrived_ ORVIL_GUARDED_BY(mutex_) = false;
    std::chrono::steady_clock::time_point sendLeaves_ ORVIL_GUARDED_BY(mutex_);
    std::optional<std::chrono::milliseconds> downloadTimeLimit_ ORVIL_GUARDED_BY(mutex_);
};

}  // namespace orvil::notification
