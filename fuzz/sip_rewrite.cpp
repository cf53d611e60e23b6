// Both rewrites of the local SIP proxy over one datagram, its texts and client from the input too.
#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "sipproxy/SipRewriter.h"
#include "sipproxy/SipText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Ten fields, each but the last ending at a zero byte; the last takes the rest. The proxy's
    // own endpoints have at most 21 characters: longer ones would only multiply the datagram.
    std::vector<std::string> f(10);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        std::getline(in, f[i], '\0');
        f[i].resize(std::min<size_t>(f[i].size(), 32));
    }
    f.back().assign(std::istreambuf_iterator<char>(in), {});
    // A port field as the proxy holds ports: up to five digits, anything else 0.
    const auto port = [](const std::string& text) {
        const bool digits = !text.empty() && text.size() <= 5 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        return digits ? std::stoi(text) : 0;
    };
    const sipproxy::SipProxyTexts texts{f[0], f[1], port(f[2]), f[3], f[4], f[5], f[6]};
    const sipproxy::ClientEndpoint client{f[7], port(f[8])};
    const std::string& message = f[9];
    sipproxy::SipRewriter rewriter;
    rewriter.SetTexts(texts);
    rewriter.SetClient(client);
    const std::string toServer = rewriter.RewriteFromClient(message);
    const std::string toClient = rewriter.RewriteFromServer(message, client);
    if (message == texts.m_stopText) {
        FUZZ_CHECK(toServer.empty() && toClient.empty());
        return 0;
    }
    // A message that holds none of the texts a rewrite looks for comes through unchanged.
    const auto has = [&message](const std::string& part) {
        return !part.empty() && message.find(part) != std::string::npos;
    };
    const std::string& server = texts.m_serverAddress;
    if (!has("Via: SIP/2.0/UDP " + texts.m_internalAddress + ":") &&
        !has(texts.m_mappingPublicAddress + ":" + std::to_string(client.m_clientPort))) {
        FUZZ_CHECK(toServer == message);
    }
    if (!has(texts.m_publicContact) && !has(server + ":" + std::to_string(texts.m_serverPort)) &&
        !has(server + ";") && !has(server + "\r\n")) {
        FUZZ_CHECK(toClient == message);
    }
    FUZZ_CHECK(sipproxy::CorrectContentLength(message, message) == message);
    return 0;
}
