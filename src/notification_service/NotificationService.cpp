#include "notification_service/NotificationService.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "crypto/DesMgr.h"
#include "notification_service/DeviceModelNames.h"
#include "notification_service/MediaUrlCheck.h"
#include "notification_service/OrvilNotificationSystemLanguageManager.h"
#include "platform/Device.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugLog.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/storage/Config.h"

namespace orvil::notification {

namespace fs = std::filesystem;
using platform::Value;

namespace {

std::optional<std::chrono::milliseconds> shortenedTimeout() {
    return platform::config::millisecondsFromEnvironment(NotificationService::kTimeoutEnv);
}

// The parsed answer as the debug log's "%@" shows it.
std::string describe(const std::optional<Value>& value) {
    if (!value) return "(null)";
    if (const auto* text = value->asString()) return *text;
    return platform::toJsonText(*value).value_or("(null)");
}

}  // namespace

std::shared_ptr<NotificationService> NotificationService::create() {
    return std::shared_ptr<NotificationService>(new NotificationService());
}

// --- Entry operations

void NotificationService::didReceiveNotificationRequestWithContentHandler(
    const platform::NotificationRequest& request, ContentHandler contentHandler) {
    auto content = std::make_shared<platform::MutableNotificationContent>(request.content);
    {
        platform::MutexLock lock(mutex_);
        contentHandler_ = contentHandler;
        bestAttemptContent_ = content;
    }
    const Value::Dictionary userInfo = content->userInfo();
    const auto msgId = userInfo.find("msgId");
    if (msgId == userInfo.end()) {
        if (contentHandler) contentHandler(content->copy());
        return;
    }

    if (auto body = reportBody(msgId->second)) {
        sendReport(std::move(*body));
    } else {
        // An empty report would tell the server nothing and only look like success.
        platform::debugLog("push report not sent: it cannot be written");
        reportEnded("it cannot be written");
    }

    const auto picUrl = userInfo.find("picUrl");
    const std::string* picUrlText = picUrl == userInfo.end() ? nullptr : picUrl->second.asString();
    if (picUrl == userInfo.end() || (picUrlText != nullptr && picUrlText->empty())) {
        if (contentHandler) contentHandler(content->copy());
        return;
    }
    // A "picUrl" that is no text at all gets the same answer as one that does not parse.
    auto self = shared_from_this();
    loadAttachmentForUrlStringCompletionHandle(
        picUrlText ? *picUrlText : std::string(),
        [self, content](platform::NotificationAttachmentRef attachment) {
            if (attachment) content->setAttachments({std::move(attachment)});
            if (auto handler = self->contentHandler()) handler(content->copy());
        });
}

std::optional<std::string> NotificationService::reportBody(const Value& msgId) const {
    const auto json = platform::toJsonText(arrivalReport(msgId), platform::JsonStyle::pretty);
    if (!json) return std::nullopt;
    const std::string key = encodeBase64(crypto::desKeyPhrase());
    const auto cipherText = encryptUseDESKey(*json, key);
    if (!cipherText) return std::nullopt;
    auto bytes = crypto::base64Decode(*cipherText);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

void NotificationService::sendReport(std::string body) {
    platform::HttpRequest report;
    report.url = platform::config::baseUrl(platform::config::Server::push) + kReportPath;
    report.method = "POST";
    report.cachePolicy = platform::CachePolicy::useProtocolCachePolicy;
    report.timeout = shortenedTimeout().value_or(kReportTimeout);
    report.headers = {{"Content-Type", "application/json; encoding=utf-8"},
                      {"Accept", "application/json"}};
    report.body = std::move(body);
    {
        platform::MutexLock lock(mutex_);
        arriveRequest_ = std::move(report);
        requestSession_ = reportSession();
        reportUnderWay_ = true;
    }
    startRequest();
}

std::shared_ptr<platform::HttpSession> NotificationService::reportSession() {
    static auto* session =
        new std::shared_ptr<platform::HttpSession>(platform::HttpSession::create());
    return *session;
}

void NotificationService::setReportOutcomeHandler(ReportOutcome handler) {
    platform::MutexLock lock(mutex_);
    reportOutcome_ = std::move(handler);
}

void NotificationService::setDownloadTimeLimit(std::chrono::milliseconds limit) {
    platform::MutexLock lock(mutex_);
    downloadTimeLimit_ = limit;
}

namespace {

// Failures that leave before a byte of the request could reach the server; after any other (a
// connection lost, a time-out) the server may well have the report, only its answer is missing.
bool failedBeforeSending(int code) {
    using E = platform::HttpError;
    switch (code) {
        case E::badURL:
        case E::unsupportedURL:
        case E::cannotFindHost:
        case E::cannotConnectToHost:
        case E::notConnectedToInternet:
        case E::secureConnectionFailed:
        case E::serverCertificateUntrusted:
        case E::fileDoesNotExist:
            return true;
        default:
            return false;
    }
}

const char* verdict(bool mayHaveArrived) {
    return mayHaveArrived ? "not confirmed: " : "not delivered: ";
}

}  // namespace

std::optional<std::string> NotificationService::reportUnderWay() const {
    platform::MutexLock lock(mutex_);
    if (!reportUnderWay_) return std::nullopt;
    const std::string url = arriveRequest_ ? arriveRequest_->url : std::string();
    // A send whose moment has come is on its way, and may be at the server already.
    const bool mayHaveArrived = mayHaveArrived_ || std::chrono::steady_clock::now() >= sendLeaves_;
    return verdict(mayHaveArrived) + ("POST " + url + ": ") +
           lastSendError_.value_or("no answer yet") + " (" + std::to_string(reportSends_) +
           (reportSends_ == 1 ? " send)" : " sends)");
}

void NotificationService::reportEnded(std::optional<std::string> undelivered) {
    ReportOutcome outcome;
    {
        platform::MutexLock lock(mutex_);
        reportUnderWay_ = false;
        outcome = std::move(reportOutcome_);
    }
    if (outcome) std::move(outcome)(std::move(undelivered));
}

void NotificationService::serviceExtensionTimeWillExpire() {
    auto handler = contentHandler();
    auto content = bestAttemptContent();
    if (handler && content) handler(content->copy());
}

// --- Arrival report

Value::Dictionary NotificationService::arrivalReport(const Value& msgId) const {
    Value::Dictionary report{
        {"reportType", 1},
        {"platformType", 11},
        {"msgId", msgId},
        {"pkgName", platform::config::value(platform::config::kHostBundleId)},
        {"lang", OrvilNotificationSystemLanguageManager::getAPPLanguageAreaCode()},
        {"channelName", "AppStore"},
        {"phoneModel", deviceVersion()},
        {"osVersion", platform::systemVersion()},
        {"requestId", requestId()},
    };
    if (auto version = appVersion()) report.emplace("versionName", *version);
    return report;
}

std::string NotificationService::requestId() {
    const auto seconds = static_cast<std::int64_t>(std::floor(platform::nowSecondsSince1970()));
    const auto random = platform::randomInRange(0, 0xFFFFFFFFLL) % 10000;
    return std::to_string(seconds * 1000) + std::to_string(random);
}

void NotificationService::startRequest() {
    send(std::nullopt);
}

void NotificationService::send(std::optional<std::chrono::steady_clock::time_point> due) {
    std::shared_ptr<platform::HttpSession> session;
    std::optional<platform::HttpRequest> request;
    {
        platform::MutexLock lock(mutex_);
        session = requestSession_;
        request = arriveRequest_;
        ++reportSends_;
        sendLeaves_ = due.value_or(std::chrono::steady_clock::now());
    }
    if (!session || !request) return;
    request->notBefore = due;
    auto self = shared_from_this();
    session->dataTask(std::move(*request),
                      [self](platform::Expected<platform::HttpResult, platform::HttpError> result) {
                          self->reportCompleted(result);
                      });
}

// Runs on the report session's queue.
void NotificationService::reportCompleted(
    const platform::Expected<platform::HttpResult, platform::HttpError>& result) {
    if (!result) {
        int sends;
        std::string url;
        bool mayHaveArrived;
        {
            platform::MutexLock lock(mutex_);
            sends = reportSends_;
            lastSendError_ = result.error().describe();
            mayHaveArrived_ = mayHaveArrived_ || !failedBeforeSending(result.error().code);
            mayHaveArrived = mayHaveArrived_;
            if (arriveRequest_) url = arriveRequest_->url;
        }
        if (sends < kMaxReportSends) {
            // The session holds the resend until it is due; nothing sleeps meanwhile.
            const auto wait = std::min<std::chrono::seconds>(kFirstResendWait * (1 << (sends - 1)),
                                                             kLongestResendWait);
            send(platform::sleepUntilShortlyBefore(wait, wait));
            return;
        }
        const std::string why = verdict(mayHaveArrived) + ("POST " + url + ": ") +
                                result.error().describe() + " (" + std::to_string(sends) +
                                " sends, no more resends)";
        platform::debugLog("push report " + why);
        reportEnded(why);
        return;
    }
    platform::debugLog("Response Data=============" +
                       describe(platform::fromJsonText(result->body, /*allowFragments=*/true)));
    reportEnded(std::nullopt);
}

// --- Attachment download

void NotificationService::loadAttachmentForUrlStringCompletionHandle(
    const std::string& urlString, AttachmentCompletion completion) {
    // Why a picture is missing is said in the debug log: the notification alone cannot tell a
    // refused address from a server's 404 or a dead port.
    const std::string shown = platform::sanitizeUtf8(urlString.substr(0, 300));
    if (!isFetchableUrl(urlString)) {
        if (!urlString.empty())
            platform::debugLog("picture not downloaded: \"" + shown +
                               "\" is not an http or https URL with a host");
        std::move(completion)(nullptr);
        return;
    }
    const std::string extension = fileExtensionForMediaType(urlString);

    platform::HttpSessionConfiguration configuration;
    configuration.allowedSchemes = {"http", "https"};
    configuration.maxBodyBytes = kMaxDownloadBytes;
    if (auto timeout = shortenedTimeout()) configuration.requestTimeout = *timeout;
    {
        platform::MutexLock lock(mutex_);
        if (downloadTimeLimit_) configuration.resourceTimeout = *downloadTimeLimit_;
    }
    auto session = platform::HttpSession::create(configuration);
    platform::HttpRequest request;
    request.url = urlString;
    session->downloadTask(
        std::move(request),
        [extension, shown, completion = std::move(completion)](
            platform::Expected<platform::HttpDownload, platform::HttpError> download) mutable {
            if (!download) {
                platform::debugLog(download.error().localizedDescription);
                platform::debugLog("picture download GET " + shown +
                                   " failed: " + download.error().describe() + " (error " +
                                   std::to_string(download.error().code) + ")");
                std::move(completion)(nullptr);
                return;
            }
            // The body of an error answer is tried as the platform would (and refused by it), but
            // the status is the reason worth saying.
            const long status = download->response.statusCode;
            if (status < 200 || status > 299)
                platform::debugLog("picture download GET " + shown + " answered HTTP " +
                                   std::to_string(status));
            // The extension goes after the whole temporary name so the type reads from the name.
            std::error_code ec;
            const fs::path& location = download->location;
            fs::path moved = fs::path(location.string() + extension);
            fs::rename(location, moved, ec);  // a failed move shows up below
            auto creation =
                platform::NotificationAttachment::attachmentWithIdentifierURLOptions("", moved);
            if (!creation) {
                platform::debugLog(creation.error().localizedDescription);
                // Nobody takes over a file the platform refused; leave nothing behind.
                if (!moved.empty()) fs::remove(moved, ec);
                std::move(completion)(nullptr);
                return;
            }
            std::move(completion)(std::move(*creation));
        });
    session->finishTasksAndInvalidate();
}

std::string NotificationService::fileExtensionForMediaType(const std::string& urlString) {
    for (const char* extension : {".jpg", ".png", ".mp4", ".mp3"})
        if (urlString.find(extension) != std::string::npos) return extension;
    return ".jpg";
}

// --- Descriptors and DES

std::optional<std::string> NotificationService::appVersion() {
    std::string version = platform::config::value(platform::config::kClientVersion);
    if (version.empty()) return std::nullopt;
    return version;
}

std::optional<std::string> NotificationService::encryptUseDESKey(const std::string& text,
                                                                 const std::string& preparedKey) {
    return DESStringFromTextKey(text, preparedKey);
}

std::optional<std::string> NotificationService::DESStringFromTextKey(
    const std::string& text, const std::string& preparedKey) {
    // The DES helper writes "DES加密失败" itself when it fails.
    return crypto::desStringFromText(text, preparedKey);
}

std::string NotificationService::encodeBase64(const std::string& text) {
    return crypto::DesMgr::encodeBase64(text);
}

std::string NotificationService::deviceVersion() {
    return deviceVersionForIdentifier(platform::hardwareIdentifier());
}

std::string NotificationService::deviceVersionForIdentifier(const std::string& hardwareIdentifier) {
    for (const auto& row : kDeviceModelNames)
        if (hardwareIdentifier == row.identifier) return row.name;
    return hardwareIdentifier;
}

// --- Properties

NotificationService::ContentHandler NotificationService::contentHandler() const {
    platform::MutexLock lock(mutex_);
    return contentHandler_;
}

std::shared_ptr<platform::MutableNotificationContent> NotificationService::bestAttemptContent()
    const {
    platform::MutexLock lock(mutex_);
    return bestAttemptContent_;
}

std::shared_ptr<platform::HttpSession> NotificationService::requestSession() const {
    platform::MutexLock lock(mutex_);
    return requestSession_;
}

std::optional<platform::HttpRequest> NotificationService::arriveRequest() const {
    platform::MutexLock lock(mutex_);
    return arriveRequest_;
}

}  // namespace orvil::notification
