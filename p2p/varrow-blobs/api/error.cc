/*
 * Builds and converts the client's error chains, where the outer link names the variant and the
 * causes below keep the detail. Constructors such as io and rpc put a coded link on top of a given
 * error; strip_outer takes one off again, and to_api uses it to turn a request error back into the
 * store's own form.
 */
#include "varrow-blobs/api/error.h"

namespace varrow_blobs::api {

namespace {

class ApiCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow_blobs::api::Error"; }
  // The code is ignored because Io is the sole variant; a second variant would print as Error::Io
  // too until this looks at the value.
  std::string message(int) const override { return "Error::Io"; }
};

class RequestCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow_blobs::api::RequestError"; }
  std::string message(int c) const override {
    switch (static_cast<RequestError>(c)) {
      case RequestError::Rpc:
        return "rpc error";
      case RequestError::Inner:
        return "inner error";
    }
    // Reached for a number outside the enum, such as 0 or 9, since the cast above accepts one.
    return "request error";
  }
};

class ExportBaoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow_blobs::api::ExportBaoError"; }
  std::string message(int c) const override {
    switch (static_cast<ExportBaoError>(c)) {
      case ExportBaoError::ExportBaoInner:
        return "encode error";
      case ExportBaoError::Send:
        return "send error";
      case ExportBaoError::ExportBaoIo:
        return "io error";
      case ExportBaoError::ClientError:
        return "client error";
      case ExportBaoError::OneshotRecv:
        return "oneshot recv error";
    }
    return "export bao error";
  }
};

}  // namespace

const std::error_category& api_error_category() {
  // One object per process: std::error_code compares categories by address, so a second instance
  // would make equal codes compare unequal.
  static const ApiCategory c;
  return c;
}
const std::error_category& request_error_category() {
  static const RequestCategory c;
  return c;
}
const std::error_category& export_bao_error_category() {
  static const ExportBaoCategory c;
  return c;
}

support::Error io(support::IoKind kind, std::string text) {
  return from_io(support::io_error(kind, std::move(text)));
}

support::Error from_io(support::Error io_error) {
  return support::Error(make_error_code(ApiError::Io)).caused_by(std::move(io_error));
}

support::Error send_error() {
  return support::Error("Send error").caused_by(support::Error("Receiver closed"));
}
support::Error recv_error() {
  return support::Error("Oneshot recv error").caused_by(support::Error("Sender closed"));
}

support::Error rpc(support::Error channel_error) {
  return support::Error(make_error_code(RequestError::Rpc)).caused_by(std::move(channel_error));
}
support::Error inner(support::Error api_error) {
  return support::Error(make_error_code(RequestError::Inner)).caused_by(std::move(api_error));
}
support::Error request_from_io(support::Error io_error) {
  return inner(from_io(std::move(io_error)));
}

// Rebuilds the chain from its causes, the first one becoming the new outer link. A chain without
// causes comes back as it is, so there is an error to return in either case.
support::Error strip_outer(const support::Error& e) {
  auto links = e.causes();
  if (links.empty()) return e;
  auto make = [](const support::ErrorLink& l) {
    if (l.kind) return support::Error::failed(*l.kind, l.message);
    if (l.code) return support::Error(l.code, l.message);
    return support::Error(l.message);
  };
  support::Error out = make(links.front());
  for (std::size_t i = 1; i < links.size(); ++i) std::move(out).caused_by(make(links[i]));
  return out;
}

support::Error from_channel(support::Error channel_error) {
  // An I/O link of kind broken pipe whose text is the channel's own.
  support::Error io_link(support::make_error_code(support::IoKind::BrokenPipe),
                         channel_error.message());
  // Only the text of each cause is carried over, so a code or kind below the top link is gone
  // afterwards.
  for (const auto& l : channel_error.causes())
    std::move(io_link).caused_by(support::Error(l.message));
  return from_io(std::move(io_link));
}

support::Error to_api(support::Error request_error) {
  if (request_error.is(RequestError::Inner)) return strip_outer(request_error);
  // For rpc(send_error()) the chain "rpc error", "Send error", "Receiver closed" becomes
  // "Error::Io", "Send error" as a broken pipe, "Receiver closed".
  if (request_error.is(RequestError::Rpc)) return from_channel(strip_outer(request_error));
  return request_error;
}

support::Error export_bao(ExportBaoError kind, support::Error cause) {
  return support::Error(make_error_code(kind)).caused_by(std::move(cause));
}

support::Error export_bao_from_request(support::Error request_error) {
  // The whole request error, its rpc or inner link included, goes beneath a link of kind Other, so
  // io_kind_of reports Other here and not a kind deeper down.
  return export_bao(
      ExportBaoError::ExportBaoIo,
      support::Error(support::make_error_code(support::IoKind::Other), "request failed")
          .caused_by(std::move(request_error)));
}

std::optional<support::IoKind> io_kind_of(const support::Error& e) {
  if (const auto* l = e.find(support::io_category()))
    return static_cast<support::IoKind>(l->code.value());
  return std::nullopt;
}

}  // namespace varrow_blobs::api
