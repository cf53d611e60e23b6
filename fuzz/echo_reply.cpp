// A datagram from the echo server: its login reply and its echo reports.
#include <string_view>

#include "diagnostics/EchoProtocol.h"
#include "fuzz/FuzzSupport.h"

// Each input is parsed twice, as its raw bytes and as the view AsText gives; a broken property
// aborts so the fuzzer keeps the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string_view text = diagnostics::AsText(raw.data(), raw.size());
    // AsText may shorten the input but must never lengthen it or keep a zero byte.
    FUZZ_CHECK(text.size() <= size && text.find('\0') == std::string_view::npos);
    for (const std::string_view t : {raw, text}) {
        diagnostics::EchoLogin login;
        const int32_t code = diagnostics::ParseLoginReply(t, login);
        // A successful parse returns 0; every failure must return a code from 17 to 24, so any
        // other value aborts.
        FUZZ_CHECK(code == 0 || (code >= 17 && code <= 24));
        if (code == 0) {
            FUZZ_CHECK(t.find(login.m_sessionId) != std::string_view::npos);
            FUZZ_CHECK(login.m_sessionId.find("\r\n") == std::string::npos);
        }
        if (const auto report = diagnostics::ParseEchoReport(t)) {
            // The payload must start right after a blank line; the lower bound of 4 keeps substr
            // from starting before the text.
            FUZZ_CHECK(report->m_payloadOffset >= 4 && report->m_payloadOffset <= t.size());
            FUZZ_CHECK(t.substr(report->m_payloadOffset - 4, 4) == "\r\n\r\n");
        }
    }
    return 0;
}
