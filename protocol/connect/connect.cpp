#include "protocol/connect/connect.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include <nlohmann/json.hpp>

#include "protocol/connect/http_client.h"
#include "support/text/ascii.h"

namespace vellicor::connect {

namespace {

using support::Error;

constexpr std::array<std::string_view, 17> codeNames = {
    "ok",        "canceled",        "unknown",           "invalid_argument",   "deadline_exceeded",
    "not_found", "already_exists",  "permission_denied", "resource_exhausted", "failed_precondition",
    "aborted",   "out_of_range",    "unimplemented",     "internal",           "unavailable",
    "data_loss", "unauthenticated",
};

using support::text::EqualFoldASCII;

// The media type without parameters, lower-cased.
std::string mediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  std::string_view t = contentType.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  return support::text::ToLowerASCII(t);
}

constexpr std::string_view protoContentType = "application/proto";
constexpr std::string_view userAgent = "vellicor-connect/1.0";

// The error of a non-200 answer: its Connect error body when it has one,
// else the code the HTTP status stands for.
Error errorFromAnswer(const HTTPResponse& resp) {
  if (mediaType(resp.header.Get("Content-Type")) == "application/json" && !resp.body.empty()) {
    auto j = nlohmann::json::parse(resp.body, nullptr, false);
    if (j.is_object()) {
      auto code = j.find("code");
      if (code != j.end() && code->is_string()) {
        Code c = CodeFromString(code->get<std::string>()).value_or(Code::Unknown);
        if (c == Code::OK) c = Code::Unknown;
        std::string message;
        if (auto m = j.find("message"); m != j.end() && m->is_string()) message = m->get<std::string>();
        return NewError(c, std::move(message));
      }
    }
  }
  return NewError(CodeFromHTTPStatus(resp.status), "HTTP status " + std::to_string(resp.status));
}

}  // namespace

std::string CodeString(Code code) {
  auto i = static_cast<std::size_t>(code);
  if (i < codeNames.size()) return std::string(codeNames[i]);
  return "code_" + std::to_string(i);
}

std::optional<Code> CodeFromString(std::string_view name) {
  for (std::size_t i = 1; i < codeNames.size(); ++i) {
    if (codeNames[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

Code CodeFromHTTPStatus(int status) {
  switch (status) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
  }
}

Error NewError(Code code, std::string message, Error cause) {
  std::string text = CodeString(code);
  if (!message.empty()) text += ": " + message;
  return Error::WithPayload(std::move(text), ErrorInfo{code, std::move(message)}, std::move(cause));
}

Code CodeOf(const Error& err) {
  if (!err) return Code::OK;
  if (const ErrorInfo* info = support::As<ErrorInfo>(err)) return info->code;
  return Code::Unknown;
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFoldASCII(e.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return EqualFoldASCII(e.first, name); });
}

ClientOption WithInterceptors(std::vector<Interceptor> interceptors) {
  return [interceptors = std::move(interceptors)](ClientConfig& config) {
    config.interceptors.insert(config.interceptors.end(), interceptors.begin(), interceptors.end());
  };
}

std::string TrimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

UnaryClient::UnaryClient(std::shared_ptr<const HTTPClient> httpClient, std::string url, std::string procedure,
                         const std::vector<ClientOption>& options)
    : http_(httpClient ? std::move(httpClient) : DefaultHTTPClient()),
      url_(std::move(url)),
      procedure_(std::move(procedure)) {
  ClientConfig config;
  for (const auto& option : options) {
    if (option) option(config);
  }
  chain_ = [this](const support::Context& ctx, UnaryRequest& req) { return send(ctx, req); };
  for (auto it = config.interceptors.rbegin(); it != config.interceptors.rend(); ++it) {
    if (*it) chain_ = (*it)(std::move(chain_));
  }
}

support::Result<UnaryResponse> UnaryClient::CallUnary(const support::Context& ctx, std::string body,
                                                      Header header) const {
  UnaryRequest req{procedure_, url_, std::move(header), std::move(body)};
  try {
    return chain_(ctx, req);
  } catch (const std::exception& e) {
    return support::Fail(NewError(Code::Internal, std::string("call ") + procedure_ + ": " + e.what()));
  } catch (...) {
    return support::Fail(NewError(Code::Internal, "call " + procedure_ + ": unexpected exception"));
  }
}

support::Result<UnaryResponse> UnaryClient::send(const support::Context& ctx, UnaryRequest& req) const {
  auto contextError = [](const Error& cause) {
    Code code = support::Is(cause, support::DeadlineExceeded) ? Code::DeadlineExceeded : Code::Canceled;
    return NewError(code, cause.Message(), cause);
  };
  if (Error err = ctx.Err()) return support::Fail(contextError(err));

  req.header.Set("Content-Type", std::string(protoContentType));
  req.header.Set("Connect-Protocol-Version", "1");
  req.header.Set("User-Agent", std::string(userAgent));
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - support::Context::Clock::now());
    if (left.count() <= 0) return support::Fail(contextError(support::DeadlineExceededError()));
    req.header.Set("Connect-Timeout-Ms", std::to_string(left.count()));
  } else {
    req.header.Del("Connect-Timeout-Ms");
  }

  auto resp = http_->Post(ctx, req.url, req.header, req.body);
  if (!resp) {
    const Error& err = resp.error();
    if (support::Is(err, support::DeadlineExceeded))
      return support::Fail(NewError(Code::DeadlineExceeded, err.Message(), err));
    if (support::Is(err, support::Canceled)) return support::Fail(NewError(Code::Canceled, err.Message(), err));
    if (support::Is(err, AnswerTooLarge)) return support::Fail(NewError(Code::ResourceExhausted, err.Message(), err));
    return support::Fail(NewError(Code::Unavailable, err.Message(), err));
  }
  if (resp->status != 200) return support::Fail(errorFromAnswer(*resp));
  std::string type = mediaType(resp->header.Get("Content-Type"));
  if (type != protoContentType) {
    return support::Fail(NewError(Code::Internal, "invalid content-type " +
                                                      std::string(resp->header.Get("Content-Type")) + "; expecting " +
                                                      std::string(protoContentType)));
  }
  return UnaryResponse{std::move(resp->header), std::move(resp->body)};
}

}  // namespace vellicor::connect
