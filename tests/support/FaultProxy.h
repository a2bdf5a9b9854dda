#pragma once
// A TCP proxy on 127.0.0.1 that puts a bad link between the programs and one loopback server:
// latency added each way, a throughput limit, and, request by request, a reset once the request
// has gone out, an answer that never comes, an answer cut halfway, or resets at random (seeded).
// It reads just enough HTTP/1.1 (heads and Content-Length) to tell requests and answers apart, one
// request at a time per connection; answers without a Content-Length are not told apart.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvil::testing {

enum class RequestFate {
    pass,
    resetAfterRequest,  // the whole request reaches the server; once its answer starts, both
                        // sides are reset and not a byte of it reaches the client
    neverAnswer,        // the request reaches the server; its answer is swallowed
    cutHalfway,         // the answer's head and half of its body, then the connection closes
    idleClosed,         // the server closed the connection just as the request went out: the
                        // request is dropped and the connection reset (a keep-alive race)
};

// Which requests meet a fate: those whose target contains `pathContains`, counted from 1 among
// them, from number `first` on, every `every` of them (0: number `first` only). The first rule
// whose path applies decides.
struct FateRule {
    std::string pathContains;
    RequestFate fate = RequestFate::pass;
    int first = 1;
    int every = 1;
};

struct LinkShape {
    std::chrono::milliseconds latency{0};  // added to each direction
    std::int64_t bytesPerSecond = 0;       // in each direction; 0: no limit
    std::vector<FateRule> rules;
    // Each request, with this chance, meets a reset at a random byte of itself or of the start
    // of its answer; the same seed gives the same resets for the same requests.
    double resetChance = 0;
    std::uint32_t seed = 1;
    // A connection idle for this long (no byte either way) is closed as a server closes its
    // idle connections; a request that starts on it later than that meets `idleClosed`, as if
    // the close had crossed it (0: never).
    std::chrono::milliseconds keepAlive{0};
    bool closeIdleConnections = true;  // false: the close is not seen until a request meets it
};

class FaultProxy {
  public:
    FaultProxy(int upstreamPort, LinkShape shape);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const;
    std::string baseUrl() const;  // "http://127.0.0.1:<port>/"

    struct Counts {
        int connections = 0;
        int requests = 0;
        int faults = 0;  // requests that met a fate other than `pass`, random resets included
    };
    Counts counts() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvil::testing
