// The readers of Docker's value syntaxes behind the option flags: sizes,
// CPUs, ulimits, mounts, GPUs, devices, networks, volumes and ports, and the
// checks of list values.
#include "engine/pkg/container/docker_values.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <tuple>

#include "engine/pkg/container/docker_text.h"
#include "support/flags/flags.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::container {

namespace flags = support::flags;
using support::Fail;
using support::gofmt::Errorf;
using support::gofmt::Sprintf;
using text::cut;
using text::lower;
using text::parseIP;
using text::split;
using text::trim;

namespace {
// The rule must be a type letter a, c or b, then major:minor where each side is digits or *, then
// one to three of r, w and m. For example "c 1:3 mr" and "a *:* rwm" match. The RE2 is built once,
// on the first call, and shared after that.
const RE2& deviceCgroupRuleRegexp() {
  static const RE2 re(R"(^[acb] ([0-9]+|\*):([0-9]+|\*) [rwm]{1,3}$)");
  return re;
}

// One line of comma-separated values: fields may be quoted with double
// quotes, in which "" stands for one quote.
Result<std::vector<std::string>> readCSVLine(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  for (;;) {
    std::string field;
    // A quote opens a quoted field only when it is the field's first character. A quote anywhere
    // inside an unquoted field is rejected below.
    if (i < line.size() && line[i] == '"') {
      size_t start = i;
      i++;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          closed = true;
          i++;
          break;
        }
        field += line[i++];
      }
      // The quote never closed, so the error points one column past the end of the line.
      if (!closed)
        return Fail(Error::New(Sprintf("parse error on line 1, column %d: extraneous or missing \" in quoted-field",
                                       static_cast<int64_t>(line.size() + 1))));
      // Only a comma or the end of the line may follow a closing quote, so "ab"c fails at the
      // column of c.
      if (i < line.size() && line[i] != ',') {
        return Fail(Error::New(Sprintf("parse error on line 1, column %d: extraneous or missing \" in quoted-field",
                                       static_cast<int64_t>(i + 1))));
      }
      (void)start;
    } else {
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"') {
          return Fail(Error::New(
              Sprintf("parse error on line 1, column %d: bare \" in non-quoted-field", static_cast<int64_t>(i + 1))));
        }
        field += line[i++];
      }
    }
    fields.push_back(std::move(field));
    // The loop ends only once the index is past the end. A trailing comma is consumed first, so
    // the next pass pushes one more empty field.
    if (i >= line.size()) break;
    i++;  // the comma
  }
  return fields;
}
}  // namespace

// The environment check of -e: a bare name takes the runner's own value
// only when the options may use the runner machine.
Result<std::string> validateEnv(const std::string& val, bool hostAccess) {
  // cut splits at the first '=', so "A=b=c" keeps "b=c" as the value, and "=x" fails because its
  // name is empty.
  auto [k, v, hasValue] = cut(val, '=');
  if (k.empty()) return Fail(Error::New("invalid environment variable: " + val));
  // A value that already carries '=', even "FOO=", passes through unchanged. So does every value
  // when the runner machine may not be used.
  if (hasValue || !hostAccess) return val;
  // A bare name that is set in the runner's environment becomes name=value. A name that is not set
  // comes back as given.
  if (const char* env = std::getenv(k.c_str())) return k + "=" + env;
  return val;
}

Result<std::string> validateLabel(const std::string& val) {
  auto [k, v, ok] = cut(val, '=');
  // Only leading spaces and tabs are skipped, and the rest of the name may hold none. So " a=1"
  // passes while "a b=1" and "a =1" fail. The value is never checked, and the original string is
  // returned untrimmed.
  std::string_view name = k;
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  if (name.empty()) return Fail(Errorf("invalid label '%s': empty name", val));
  if (name.find_first_of(" \t") != std::string_view::npos) {
    return Fail(Errorf("label '%s' contains whitespaces", std::string(name)));
  }
  return val;
}

Result<std::string> validateSysctl(const std::string& val) {
  // The key must be one of these exact names or start with "net." or "fs.mqueue.". For example
  // "net.ipv4.ip_forward=1" passes and "kernel.hostname=x" fails. The value after '=' is not
  // checked.
  static const std::set<std::string, std::less<>> allowed = {"kernel.msgmax", "kernel.msgmnb",         "kernel.msgmni",
                                                             "kernel.sem",    "kernel.shmall",         "kernel.shmmax",
                                                             "kernel.shmmni", "kernel.shm_rmid_forced"};
  auto [k, v, ok] = cut(val, '=');
  if (ok && !k.empty()) {
    if (allowed.contains(k) || k.starts_with("net.") || k.starts_with("fs.mqueue.")) return val;
  }
  return Fail(Errorf("sysctl '%s' is not allowed", val));
}

Result<std::string> validateIPAddress(const std::string& val) {
  std::string normal;
  // Surrounding whitespace is trimmed first, and the returned string is the form parseIP writes
  // into normal, not the input.
  if (parseIP(trim(val), &normal)) return normal;
  return Fail(Errorf("IP address is not correctly formatted: %s", val));
}

Result<std::string> validateDNSSearch(const std::string& value) {
  static const RE2 domain(
      R"(^(:?(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9]))$)");
  // Only spaces are trimmed. A lone "." is accepted. Anything else must be under 255 bytes of
  // dot-separated labels that start and end with a letter or digit. So "example.com" passes while
  // "-a.com" and "a.com." fail.
  std::string val(trim(value, " "));
  if (val == ".") return val;
  if (val.size() < 255 && RE2::FullMatch(val, domain)) return val;
  return Fail(Errorf("%s is not a valid domain", val));
}

Result<std::string> validateExtraHost(const std::string& val) {
  // '=' is tried before ':' so an IPv6 address can follow the name, as in "db=::1". In the ':'
  // form the cut is at the first colon, so "db:::1" also yields name db and address ::1.
  auto [k, v, ok] = cut(val, '=');
  if (!ok) std::tie(k, v, ok) = cut(val, ':');
  if (!ok || k.empty()) return Fail(Errorf("bad format for add-host: %q", val));
  // The literal host-gateway skips the address check. Brackets around any other address are
  // removed, so "db=[::1]" becomes "db:::1". The result always joins the parts with ':'.
  if (v != "host-gateway") {
    if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
    if (!parseIP(v)) return Fail(Errorf("invalid IP address in add-host: %q", v));
  }
  return k + ":" + v;
}

Result<std::string> validateLink(const std::string& val) {
  if (val.empty()) return Fail(Error::New("empty string specified for links"));
  // Accepts "name" or "name:alias". A second colon makes three parts and fails.
  if (split(val, ':').size() > 2) return Fail(Errorf("bad format for links: %s", val));
  return val;
}

Result<std::string> validateAttach(const std::string& val) {
  // Case is ignored and the lowercased name is returned, so "STDIN" yields "stdin".
  std::string s = lower(val);
  if (s == "stdin" || s == "stdout" || s == "stderr") return s;
  return Fail(Error::New("valid streams are STDIN, STDOUT and STDERR"));
}

Result<std::string> validateDeviceCgroupRule(const std::string& val) {
  if (RE2::FullMatch(val, deviceCgroupRuleRegexp())) return val;
  return Fail(Errorf("invalid device cgroup format '%s'", val));
}

Result<int64_t> parseNanoCPUs(std::string_view value) {
  // The parsed fraction becomes billionths of a CPU without floating point: num*1e9 must divide
  // evenly by den. For example "1.5" is 15/10, giving 1500000000, and "2e-9" gives 2. "1/3" fails
  // as too precise.
  auto bad = [&] { return Fail(Errorf("failed to parse %v as a rational number", std::string(value))); };
  // An exact rational num/den from "a/b" or a decimal with an exponent.
  using i128 = __int128;
  // Numerator and denominator are each capped at 2^100 as digits arrive. Exponents are capped at
  // 40, which bounds the scaling loops.
  const i128 limit = static_cast<i128>(1) << 100;
  i128 num = 0, den = 1;
  std::string_view s = value;
  // The sign is applied only at the end. A lone "-" fails because nothing is left to parse.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Appends decimal digits onto out, so out must start at zero. It fails on an empty string, on
  // any non-digit including a sign, and past the cap.
  auto digits = [&](std::string_view d, i128& out) {
    if (d.empty()) return false;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      if (out > limit) return false;
    }
    return true;
  };
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    // den is 1 for the decimal case but must be zeroed here, because digits() appends to it. "3/0"
    // and "3/" fail, and neither side may carry a sign.
    den = 0;
    if (!digits(s.substr(0, slash), num) || !digits(s.substr(slash + 1), den) || den == 0) return bad();
  } else {
    std::string_view mant = s;
    int64_t exp = 0;
    // The exponent may carry its own sign, as in "15e-1". An exponent with no digits, as in "1e",
    // fails.
    if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
      mant = s.substr(0, e);
      std::string_view es = s.substr(e + 1);
      bool eneg = false;
      if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
        eneg = es[0] == '-';
        es.remove_prefix(1);
      }
      i128 ev = 0;
      if (!digits(es, ev) || ev > 40) return bad();
      exp = eneg ? -static_cast<int64_t>(ev) : static_cast<int64_t>(ev);
    }
    auto dot = mant.find('.');
    std::string_view whole = mant.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
    // At least one side of the dot needs digits, so "5." and ".5" pass and "." fails.
    if (whole.empty() && frac.empty()) return bad();
    if (!whole.empty() && !digits(whole, num)) return bad();
    // Each fractional digit is moved into num while den grows tenfold, so "0.25" becomes 25/100.
    for (char c : frac) {
      if (c < '0' || c > '9') return bad();
      num = num * 10 + (c - '0');
      den *= 10;
      if (num > limit || den > limit) return bad();
    }
    // A positive exponent scales num and a negative one scales den, so "2.5e3" becomes 25000/10.
    for (; exp > 0; exp--) {
      num *= 10;
      if (num > limit) return bad();
    }
    for (; exp < 0; exp++) {
      den *= 10;
      if (den > limit) return bad();
    }
  }
  i128 nano = num * 1000000000;
  if (nano % den != 0) return Fail(Error::New("value is too precise"));
  nano /= den;
  // Only the magnitude is checked, so the most negative result is minus the int64 maximum.
  if (nano > std::numeric_limits<int64_t>::max()) return bad();
  return neg ? -static_cast<int64_t>(nano) : static_cast<int64_t>(nano);
}

Result<Ulimit> parseUlimit(std::string_view value) {
  // The form is name=soft[:hard], with name taken from this list. For example "nofile=1024:4096"
  // gives soft 1024 and hard 4096.
  static const std::set<std::string, std::less<>> names = {"core",    "cpu",      "data",   "fsize",      "locks",
                                                           "memlock", "msgqueue", "nice",   "nofile",     "nproc",
                                                           "rss",     "rtprio",   "rttime", "sigpending", "stack"};
  std::string val(value);
  auto [name, limits, ok] = cut(val, '=');
  if (!ok) return Fail(Errorf("invalid ulimit argument: %s", val));
  if (!names.contains(name)) return Fail(Errorf("invalid ulimit type: %s", name));
  auto parts = split(limits, ':');
  // More than one colon is rejected before any number is read.
  if (parts.size() > 2) {
    return Fail(Errorf("too many limit value arguments - %s, can only have up to two, `soft[:hard]`", limits));
  }
  auto soft = flags::ParseInt(parts[0], 10, 64);
  if (!soft) return Fail(soft.error());
  // Without a hard part, hard equals soft, so "nofile=1024" sets both. With one, soft above hard
  // fails, as in "nofile=10:5".
  int64_t hard = *soft;
  if (parts.size() == 2) {
    auto h = flags::ParseInt(parts[1], 10, 64);
    if (!h) return Fail(h.error());
    hard = *h;
    if (*soft > hard) {
      return Fail(Errorf("ulimit soft limit must be less than or equal to hard limit: %d > %d", *soft, hard));
    }
  }
  return Ulimit{name, *soft, hard};
}

Result<Mount> parseMount(std::string_view value) {
  // A value holding a comma must be quoted, since fields come from one CSV line. Keys match in any
  // case. Values keep their case except type and bind-propagation. A later field overrides an
  // earlier one.
  auto fields = readCSVLine(value);
  if (!fields) return Fail(fields.error());
  Mount m;
  // These accessors create the bind, volume or tmpfs block only when a matching key appears. A
  // present block therefore records that such a key was used, which the mixing checks below rely
  // on.
  auto bindOptions = [&]() -> BindOptions& {
    if (!m.BindOptions) m.BindOptions.emplace();
    return *m.BindOptions;
  };
  auto volumeOptions = [&]() -> VolumeOptions& {
    if (!m.VolumeOptions) m.VolumeOptions.emplace();
    return *m.VolumeOptions;
  };
  auto tmpfsOptions = [&]() -> TmpfsOptions& {
    if (!m.TmpfsOptions) m.TmpfsOptions.emplace();
    return *m.TmpfsOptions;
  };
  auto boolean = [](const std::string& key, const std::string& v) -> Result<bool> {
    auto b = flags::ParseBool(v);
    if (!b) return Fail(Errorf("invalid value for %s: %s", key, v));
    return *b;
  };
  for (const auto& field : *fields) {
    auto [rawKey, val, hasValue] = cut(field, '=');
    std::string key = lower(rawKey);
    // Only three keys may stand alone, and they mean true. Any other key without '=' is an error.
    if (!hasValue) {
      if (key == "readonly" || key == "ro") m.ReadOnly = true;
      else if (key == "volume-nocopy") volumeOptions().NoCopy = true;
      else if (key == "bind-nonrecursive") bindOptions().NonRecursive = true;
      else return Fail(Errorf("invalid field '%s' must be a key=value pair", field));
      continue;
    }
    if (key == "type") {
      m.Type = lower(val);
    } else if (key == "source" || key == "src") {
      m.Source = val;
    } else if (key == "target" || key == "dst" || key == "destination") {
      m.Target = val;
    } else if (key == "readonly" || key == "ro") {
      auto b = boolean(key, val);
      if (!b) return Fail(b.error());
      m.ReadOnly = *b;
    } else if (key == "consistency") {
      m.Consistency = val;
    } else if (key == "bind-propagation") {
      bindOptions().Propagation = lower(val);
    } else if (key == "bind-nonrecursive") {
      auto b = boolean(key, val);
      if (!b) return Fail(b.error());
      bindOptions().NonRecursive = *b;
    } else if (key == "volume-nocopy") {
      auto b = boolean(key, val);
      if (!b) return Fail(b.error());
      volumeOptions().NoCopy = *b;
    } else if (key == "volume-label") {
      auto [lk, lv, lok] = cut(val, '=');
      // Labels and driver options are cut again at their first '='. So volume-label=a=b sets label
      // a to b, and a repeated label key replaces its value.
      volumeOptions().Labels[lk] = lv;
    } else if (key == "volume-driver") {
      auto& vo = volumeOptions();
      if (!vo.DriverConfig) vo.DriverConfig.emplace();
      vo.DriverConfig->Name = val;
    } else if (key == "volume-opt") {
      auto& vo = volumeOptions();
      if (!vo.DriverConfig) vo.DriverConfig.emplace();
      auto [ok2, ov, ook] = cut(val, '=');
      vo.DriverConfig->Options[ok2] = ov;
    } else if (key == "tmpfs-size") {
      auto size = RAMInBytes(val);
      if (!size) return Fail(Errorf("invalid value for %s: %s", key, val));
      tmpfsOptions().SizeBytes = *size;
    } else if (key == "tmpfs-mode") {
      // The mode is read as octal, so "1777" yields 01777, and it must fit in 32 bits.
      auto mode = flags::ParseUint(val, 8, 32);
      if (!mode) return Fail(Errorf("invalid value for %s: %s", key, val));
      tmpfsOptions().Mode = static_cast<uint32_t>(*mode);
    } else {
      return Fail(Errorf("unexpected key '%s' in '%s'", key, field));
    }
  }
  // The type defaults to volume only after every field is read. So "dst=/d,tmpfs-mode=755" without
  // type=tmpfs fails the mixing check. "type=bind,src=/a,dst=/b,ro" gives a read-only bind of /a
  // on /b.
  if (m.Type.empty()) m.Type = "volume";
  if (m.Target.empty()) return Fail(Error::New("target is required"));
  if (m.VolumeOptions && m.Type != "volume")
    return Fail(Errorf("cannot mix 'volume-*' options with mount type '%s'", m.Type));
  if (m.BindOptions && m.Type != "bind")
    return Fail(Errorf("cannot mix 'bind-*' options with mount type '%s'", m.Type));
  if (m.TmpfsOptions && m.Type != "tmpfs")
    return Fail(Errorf("cannot mix 'tmpfs-*' options with mount type '%s'", m.Type));
  return m;
}

Result<DeviceRequest> parseGpus(std::string_view value) {
  // Each key may occur once. A field without '=' is a count, with "all" meaning -1, and it also
  // claims the count key, so "2,count=3" fails. A device list needs a quoted field such as
  // "device=0,1".
  auto fields = readCSVLine(value);
  if (!fields) return Fail(fields.error());
  auto parseCount = [](const std::string& s) -> Result<int64_t> {
    if (s == "all") return int64_t{-1};
    auto n = flags::ParseInt(s, 10, 64);
    if (!n) return Fail(Error::New("count must be an integer"));
    return *n;
  };
  DeviceRequest req;
  std::set<std::string> seen;
  bool haveCaps = false, haveOptions = false, haveDevices = false;
  for (const auto& field : *fields) {
    auto [key, val, withValue] = cut(field, '=');
    if (seen.contains(key)) return Fail(Errorf("gpu request key '%s' can be specified only once", key));
    seen.insert(key);
    if (!withValue) {
      seen.insert("count");
      auto n = parseCount(key);
      if (!n) return Fail(n.error());
      req.Count = *n;
      continue;
    }
    if (key == "driver") {
      req.Driver = val;
    } else if (key == "count") {
      auto n = parseCount(val);
      if (!n) return Fail(n.error());
      req.Count = *n;
    } else if (key == "device") {
      req.DeviceIDs = split(val, ',');
      haveDevices = true;
    } else if (key == "capabilities") {
      auto caps = split(val, ',');
      // "gpu" is always appended, and the list becomes the single inner set. So a quoted
      // "capabilities=compute,utility" field gives {{compute, utility, gpu}}.
      caps.push_back("gpu");
      req.Capabilities = {caps};
      haveCaps = true;
    } else if (key == "options") {
      // The options value is read as its own CSV line, and each entry is cut at its first '='. A
      // repeated key keeps the last value.
      auto opts = readCSVLine(val);
      if (!opts) return Fail(Error::WithCause("failed to read gpu options: " + opts.error().Message(), opts.error()));
      for (const auto& o : *opts) {
        auto [ok, ov, has] = cut(o, '=');
        req.Options[ok] = ov;
      }
      haveOptions = true;
    } else {
      return Fail(Errorf("unexpected key '%s' in '%s'", key, field));
    }
  }
  // With neither a count nor a device list, the request asks for one device. A device list without
  // a count leaves Count as DeviceRequest sets it. For example "all" yields Count -1 with
  // capabilities {{gpu}}.
  if (!seen.contains("count") && !haveDevices) req.Count = 1;
  if (!haveCaps) req.Capabilities = {{"gpu"}};
  (void)haveOptions;
  return req;
}

Result<WeightDevice> parseWeightDevice(std::string_view value) {
  std::string val(value);
  // The form is /dev/path:weight, cut at the first colon, so "/dev/sda:200" gives weight 200.
  // Weight 0 is allowed; otherwise it must be 10 to 1000, so "/dev/sda:5" fails.
  auto [path, weight, ok] = cut(val, ':');
  if (!ok || path.empty()) return Fail(Errorf("bad format: %s", val));
  if (!path.starts_with("/dev/")) return Fail(Errorf("bad format for device path: %s", val));
  auto w = flags::ParseUint(weight, 10, 16);
  if (!w || (*w > 0 && (*w < 10 || *w > 1000))) return Fail(Errorf("invalid weight for device: %s", val));
  return WeightDevice{path, static_cast<uint16_t>(*w)};
}

Result<ThrottleDevice> parseThrottleBpsDevice(std::string_view value) {
  std::string val(value);
  auto [path, rate, ok] = cut(val, ':');
  if (!ok || path.empty()) return Fail(Errorf("bad format: %s", val));
  if (!path.starts_with("/dev/")) return Fail(Errorf("bad format for device path: %s", val));
  // The rate is read by RAMInBytes rather than as a plain integer. A negative result is rejected
  // along with a parse failure.
  auto r = RAMInBytes(rate);
  if (!r || *r < 0) {
    return Fail(Errorf("invalid rate for device: %s. The correct format is <device-path>:<number>[<unit>]. Number "
                       "must be a positive integer. Unit is optional and can be kb, mb, or gb",
                       val));
  }
  return ThrottleDevice{path, static_cast<uint64_t>(*r)};
}

Result<ThrottleDevice> parseThrottleIOpsDevice(std::string_view value) {
  std::string val(value);
  auto [path, rate, ok] = cut(val, ':');
  if (!ok || path.empty()) return Fail(Errorf("bad format: %s", val));
  if (!path.starts_with("/dev/")) return Fail(Errorf("bad format for device path: %s", val));
  // Here the rate is a plain base-10 unsigned integer with no unit, as in "/dev/sda:1000".
  auto r = flags::ParseUint(rate, 10, 64);
  if (!r) {
    return Fail(Errorf("invalid rate for device: %s. The correct format is <device-path>:<number>. Number must be a "
                       "positive integer",
                       val));
  }
  return ThrottleDevice{path, *r};
}

Result<NetworkAttachmentOpts> parseNetworkAttachment(const std::string& value) {
  // Without a word character on each side of some '=', the whole value is the network name. So
  // "frontend" and even "net=" skip CSV parsing.
  static const RE2 keyed(R"(\w=\w)");
  NetworkAttachmentOpts n;
  if (!RE2::PartialMatch(value, keyed)) {
    n.Target = value;
    return n;
  }
  auto fields = readCSVLine(value);
  if (!fields) return Fail(fields.error());
  for (const auto& field : *fields) {
    // The whole field, value included, is lowercased before the cut, and key and value are
    // trimmed. So "Name=Front, alias=Web" gives target front and alias web.
    auto [rawKey, rawVal, ok] = cut(lower(field), '=');
    std::string key(trim(rawKey));
    std::string val(trim(rawVal));
    if (!ok || key.empty()) return Fail(Errorf("invalid field %s", field));
    if (key == "name") {
      n.Target = val;
    } else if (key == "alias") {
      // alias and link-local-ip accumulate across repeats; the other keys keep their last value.
      n.Aliases.push_back(val);
    } else if (key == "ip") {
      n.IPv4Address = val;
    } else if (key == "ip6") {
      n.IPv6Address = val;
    } else if (key == "mac-address") {
      n.MacAddress = val;
    } else if (key == "link-local-ip") {
      n.LinkLocalIPs.push_back(val);
    } else if (key == "driver-opt") {
      // driver-opt holds its own pair after the first '=', as in driver-opt=mtu=1500, and its key
      // must not be empty.
      auto [dk, dv, dok] = cut(val, '=');
      std::string k2(trim(dk)), v2(trim(dv));
      if (!dok || k2.empty()) return Fail(Error::New("invalid key value pair format in driver options"));
      n.DriverOpts[k2] = v2;
    } else {
      return Fail(Errorf("invalid field key %s", key));
    }
  }
  // A keyed spec must name the network, so "alias=web" alone fails.
  if (n.Target.empty()) return Fail(Error::New("network name/id is not specified"));
  return n;
}

Result<volumeSpec> parseVolumeSpec(std::string_view spec) {
  if (spec.empty()) return Fail(Error::New("invalid empty volume spec"));
  volumeSpec v;
  // The spec is [source:]target[:mode], split on every colon. More than three parts fails, as does
  // any empty part, so "/a::b" is rejected.
  auto parts = split(spec, ':');
  if (parts.size() > 3) return Fail(Errorf("invalid spec: %s: too many colons", std::string(spec)));
  for (const auto& p : parts) {
    if (p.empty()) return Fail(Errorf("invalid spec: %s: empty section between colons", std::string(spec)));
  }
  // A single part sets only the target, leaving Source empty and so the type volume.
  if (parts.size() == 1) {
    v.Target = parts[0];
  } else {
    v.Source = parts[0];
    v.Target = parts[1];
    if (parts.size() == 3) {
      v.Mode = parts[2];
      // Mode is kept whole while its comma list sets ReadOnly, and the last of ro or rw wins. For
      // example "/h:/c:ro,z" gives a read-only bind with Mode "ro,z".
      for (const auto& o : split(v.Mode, ',')) {
        if (o == "ro") v.ReadOnly = true;
        else if (o == "rw") v.ReadOnly = false;
      }
    }
  }
  // A source starting with '.', '/' or '~' is a host path and makes a bind. Any other source is
  // treated as a volume name.
  bool path = !v.Source.empty() && (v.Source[0] == '.' || v.Source[0] == '/' || v.Source[0] == '~');
  v.Type = path ? "bind" : "volume";
  return v;
}

std::string bindHostPath(const std::string& source) {
  // Only "." and paths starting with "./" are made absolute against the current directory and
  // cleaned. "~", "../x" and absolute paths come back unchanged, as does the input if
  // std::filesystem::absolute reports an error.
  if (source != "." && !source.starts_with("./")) return source;
  std::error_code ec;
  auto abs = std::filesystem::absolute(source, ec);
  return ec ? source : text::cleanPath(abs.string());
}

Result<std::pair<uint64_t, uint64_t>> parsePortRange(std::string_view ports) {
  // Ports are base-10 and must fit in 16 bits. "8080" gives (8080, 8080) and "8000-8010" gives
  // (8000, 8010). A range ending below its start fails.
  if (ports.empty()) return Fail(Error::New("empty string specified for ports"));
  auto dash = ports.find('-');
  if (dash == std::string_view::npos) {
    auto p = flags::ParseUint(ports, 10, 16);
    if (!p) return Fail(p.error());
    return std::pair{*p, *p};
  }
  auto parts = split(ports, '-');
  auto start = flags::ParseUint(parts[0], 10, 16);
  if (!start) return Fail(start.error());
  auto end = flags::ParseUint(parts[1], 10, 16);
  if (!end) return Fail(end.error());
  if (*end < *start) return Fail(Errorf("invalid range specified for port: %s", std::string(ports)));
  return std::pair{*start, *end};
}

namespace {

// (protocol, port) of "80/udp"; tcp when no protocol is given.
std::pair<std::string, std::string> splitProtoPort(const std::string& raw) {
  // "80/udp" gives (udp, 80), and both "80" and "80/" give (tcp, 80). An empty port part, as in ""
  // or "/udp", gives two empty strings.
  auto parts = split(raw, '/');
  if (raw.empty() || parts[0].empty()) return {"", ""};
  if (parts.size() == 1 || parts[1].empty()) return {"tcp", parts[0]};
  return {parts[1], parts[0]};
}

}  // namespace

// Each spec is [ip:][hostPort:]containerPort[/proto], and either port may be a range. Every
// container port lands in exposed as "port/proto", with a binding under the same key. Entries from
// specs before a failing one stay in both outputs.
Error parsePortSpecs(const std::vector<std::string>& specs, std::set<std::string>& exposed,
                     std::map<std::string, std::vector<PortBinding>>& bindings) {
  uint64_t asked = 0;
  std::set<std::tuple<std::string, std::string, std::string>> seen;  // port, ip, host port
  for (const auto& raw : specs) {
    // The last colon part is always the container port. With more than three parts, everything
    // before the last two is rejoined with ':' as the address, so "[::1]:8080:80" gives address
    // [::1] and host port 8080.
    auto parts = split(raw, ':');
    std::string ip, hostPort, containerPort = parts.back();
    size_t n = parts.size();
    if (n == 2) {
      hostPort = parts[0];
    } else if (n == 3) {
      ip = parts[0];
      hostPort = parts[1];
    } else if (n > 3) {
      for (size_t i = 0; i + 2 < n; i++) ip += (i ? ":" : "") + parts[i];
      hostPort = parts[n - 2];
    }
    // Brackets around an IPv6 address are dropped before it is checked.
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    if (!ip.empty() && !parseIP(ip)) return Errorf("invalid IP address: %s", ip);
    auto [proto, port] = splitProtoPort(containerPort);
    if (port.empty()) return Errorf("no port specified: %s<empty>", raw);
    auto cr = parsePortRange(port);
    if (!cr) return Errorf("invalid containerPort: %s", port);
    uint64_t startHost = 0, endHost = 0;
    if (!hostPort.empty()) {
      auto hr = parsePortRange(hostPort);
      if (!hr) return Errorf("invalid hostPort: %s", hostPort);
      std::tie(startHost, endHost) = *hr;
    }
    auto [start, end] = *cr;
    // Both ranges must span the same count unless the container side is a single port. So
    // "8000-8010:80" maps the whole host range to port 80, while "8000:80-81" fails.
    if (!hostPort.empty() && (end - start) != (endHost - startHost) && end != start) {
      return Errorf("invalid ranges specified for container and host Ports: %s and %s", port, hostPort);
    }
    // The protocol is lowercased only after the port checks, so "80/UDP" passes. Only tcp, udp and
    // sctp are accepted.
    proto = lower(proto);
    if (proto != "tcp" && proto != "udp" && proto != "sctp") return Errorf("invalid proto: %s", proto);
    // The running total across all specs is checked before expansion, so an oversized range fails
    // before any of its entries are made.
    asked += end - start + 1;
    if (asked > kMaxPortBindings) {
      return Errorf("too many port bindings: the options ask for more than %d", static_cast<int64_t>(kMaxPortBindings));
    }
    for (uint64_t i = 0; i <= end - start; i++) {
      std::string key = std::to_string(start + i) + "/" + proto;
      std::string host;
      if (!hostPort.empty()) {
        host = std::to_string(startHost + i);
        if (start == end && startHost != endHost) host += "-" + std::to_string(endHost);
      }
      exposed.insert(key);
      // seen drops repeated (port, ip, host) triples, so a spec given twice adds its bindings
      // once. A spec without a host port still adds a binding with an empty host.
      if (seen.emplace(key, ip, host).second) bindings[key].push_back(PortBinding{ip, host});
    }
  }
  return {};
}
}  // namespace vellicor::container
