#pragma once
// The push connector's decisions, apart from the bus: which calls to take (only the registered
// distributor's, only with our token), whether a message decrypts, whether its id was handled
// already (a bounded window of ids, kept across restarts), and what a new endpoint or an
// unregistration changes in the store. Any thread may call it; calls are serialised.

#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "PushStore.h"
#include "platform/base/Mutex.h"

namespace orvil::program::push {

inline constexpr const char* kDistributorPrefix = "org.unifiedpush.Distributor.";
inline constexpr std::size_t kMaxTokenBytes = 100;
inline constexpr std::size_t kMaxEndpointBytes = 1000;

class PushConnector {
  public:
    // How many handled message ids are remembered.
    static constexpr std::size_t kHandledWindow = 512;
    // An id is remembered as itself up to this many bytes of plain text; a longer one (or one
    // that JSON would escape) by its digest, so that the whole window always fits its file.
    static constexpr std::size_t kMaxPlainIdBytes = 100;

    // With the window the store holds (`handled`: handledKey()s, oldest first).
    PushConnector(PushStore store, Registration registration, std::vector<std::string> handled,
                  std::size_t handledWindow = kHandledWindow);
    // Reads the handled ids from `store`; an error when they cannot be read.
    static platform::Expected<std::unique_ptr<PushConnector>, std::string> open(
        PushStore store, Registration registration, std::size_t handledWindow = kHandledWindow);

    // From now on nothing is stored: a new endpoint is kept here only and Unregistered forgets
    // nothing on disk, for `push register`, which stores the registration itself once the
    // distributor has said yes.
    void keepInMemoryOnly();

    enum class Verdict {
        deliver,    // a new message: `payload` is its plaintext
        duplicate,  // its id was handled before
        ignored,    // not from our distributor, or not our token
        refused,    // the body does not decrypt
    };
    struct MessageOutcome {
        Verdict verdict = Verdict::ignored;
        std::string payload;
    };

    // `fromDistributor`: the call came from the bus name we registered with. A message to
    // deliver is not remembered yet: handled() does that once its delivery was accepted, so that
    // one refused for now is taken when it comes again.
    MessageOutcome message(bool fromDistributor, const std::string& token,
                           const crypto::webpush::Bytes& body, const std::string& id);
    // Remembers `id` (when not empty) as handled, in the window and its file.
    void handled(const std::string& id);

    struct EndpointOutcome {
        bool taken = false;     // a URL from our distributor for our token
        bool changed = false;   // another than the one we had
        std::string notStored;  // why it could not be stored, when it could not
    };
    EndpointOutcome newEndpoint(bool fromDistributor, const std::string& token,
                                const std::string& endpoint);
    // True when the registration was forgotten.
    bool unregistered(bool fromDistributor, const std::string& token);

    bool isRegistered() const;
    Registration registration() const;

  private:
    bool accepts(bool fromDistributor, const std::string& token, const char* call) const
        ORVIL_REQUIRES(mutex_);

    mutable platform::Mutex mutex_;
    PushStore store_;
    bool storing_ ORVIL_GUARDED_BY(mutex_) = true;
    Registration registration_ ORVIL_GUARDED_BY(mutex_);
    bool registered_ ORVIL_GUARDED_BY(mutex_) = true;
    bool handledUnsaved_ ORVIL_GUARDED_BY(mutex_) = false;  // said since the last save failed
    const std::size_t handledWindow_;
    std::deque<std::string> handledOrder_ ORVIL_GUARDED_BY(mutex_);
    std::unordered_set<std::string> handled_ ORVIL_GUARDED_BY(mutex_);
};

// What the window keeps for the message id `id`: the id itself when it is short plain text,
// else "#" and the base64url SHA-256 of it.
std::string handledKey(const std::string& id);

// Whether `endpoint` can be a push resource's URL: http(s), at most 1000 bytes.
bool isEndpointUrl(const std::string& endpoint);

}  // namespace orvil::program::push
