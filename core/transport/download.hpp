// The client's own requests through the core (raw calls and downloads) and
// the HTTP/1.1 download fallback.
#pragma once

#include "core/transport/transport.hpp"

namespace tavo::transport {

// Call options and the first hop's request of a call.
CallOptions build_call_options(const HttpCall& call, std::uint8_t origin);
HttpRequest build_http_request(const HttpCall& call);

// Runs one raw request: the normal exchange, then, when the call asks for it
// and the exchange did not end in 200 or 304, the HTTP/1.1 download fallback
// from the call's explicit host.
asio::awaitable<ExchangeReply> run_download(std::shared_ptr<Transport> transport, CallContext ctx,
                                            HttpCall call);

// The fallback alone (used by run_download; exposed for tests).
asio::awaitable<ExchangeReply> download_fallback(std::shared_ptr<Transport> transport,
                                                 const CallContext& ctx, const HttpCall& call,
                                                 std::string api_host);

// gzip decoding with an output limit; the error text on failure.
std::variant<Bytes, std::string> gunzip(const Bytes& in, std::size_t limit);

}  // namespace tavo::transport
