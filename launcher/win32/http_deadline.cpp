// httpGet with a deadline, on WinHTTP's synchronous calls. Apart from httpGet's own file, so that
// the launcher, which never passes a deadline, links none of this.
#include <algorithm>
#include <chrono>

#include "launcher/http.h"
#include "launcher/win32/winhttp_get.h"

namespace {

// WinHTTP's own time-outs, in milliseconds, which a deadline only ever shortens.
constexpr int connectDefault = 60000;
constexpr int sendDefault = 30000;
constexpr int receiveDefault = 30000;
constexpr DWORD responseDefault = 90000;  // all headers of an answer

class Until {
  public:
    explicit Until(Deadline deadline) : deadline(deadline) {}

    bool passed() const { return std::chrono::steady_clock::now() >= deadline; }

    // Every wait WinHTTP does is bounded by one of these time-outs, so none outlasts the
    // deadline; a wait that ends in data is followed by a look at the clock.
    bool cap(HINTERNET request) const {
        const int left = millisecondsLeft();
        DWORD response = std::min(static_cast<DWORD>(left), responseDefault);
        return WinHttpSetTimeouts(request, left, std::min(left, connectDefault),
                                  std::min(left, sendDefault), std::min(left, receiveDefault)) &&
               WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                                sizeof(response));
    }

    // A read asks for no more than has arrived: WinHTTP may otherwise wait to fill the whole
    // buffer, which a body dripped a byte at a time would keep it doing for hours.
    bool nextRead(HINTERNET request, DWORD& size) const {
        DWORD available = 0;
        if (passed() || !cap(request) || !WinHttpQueryDataAvailable(request, &available)) {
            return false;
        }
        if (available != 0) size = std::min(size, available);  // none: the end, read as such
        return true;
    }

  private:
    // A second more: WinHTTP's timers count on a clock of their own, which may run a little
    // behind this one, and a capped time-out must end after the deadline by this clock, to be
    // told apart from WinHTTP's own. Data that keeps arriving is judged by this clock at once.
    int millisecondsLeft() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count() +
                          1000;
        return static_cast<int>(std::clamp<decltype(left)>(left, 1, 0x7fffffff));
    }

    Deadline deadline;
};

}  // namespace

bool httpGet(const std::string& url, const Sink& sink, std::string& error, Deadline deadline,
             std::uint64_t* serverTime) {
    return winhttp_get::getWhole(url, sink, error, Until(deadline), serverTime);
}
