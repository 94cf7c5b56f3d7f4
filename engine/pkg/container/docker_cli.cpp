// The option flag table and the readers of Docker's value syntaxes.
#include "engine/pkg/container/docker_cli.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "engine/pkg/container/docker_text.h"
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

// A value bound to a record field through a setter.
class fieldValue final : public flags::Value {
 public:
  // Holds the type name shown for the flag and two callbacks; all parsing and storing is left to
  // set_.
  fieldValue(std::string type, std::function<Error(const std::string&)> set, std::function<std::string()> get)
      : type_(std::move(type)), set_(std::move(set)), get_(std::move(get)) {}
  Error Set(const std::string& text) override { return set_(text); }
  // A value built without a getter shows as the empty string.
  std::string String() const override { return get_ ? get_() : ""; }
  std::string Type() const override { return type_; }

 private:
  std::string type_;
  std::function<Error(const std::string&)> set_;
  std::function<std::string()> get_;
};

// A list flag whose values are parsed into records.
// `written`, when given, keeps each value's text beside its record.
template <class T>
std::shared_ptr<flags::Value> recordList(std::vector<T>* p, std::string type, Result<T> (*parseOne)(std::string_view),
                                         std::vector<std::string>* written = nullptr) {
  // Each occurrence of the flag parses one value and appends its record. A parse error is returned
  // and leaves both p and written unchanged, so written stays index-aligned with p.
  return std::make_shared<fieldValue>(
      std::move(type),
      [p, parseOne, written](const std::string& t) -> Error {
        auto v = parseOne(t);
        if (!v) return v.error();
        p->push_back(std::move(*v));
        if (written) written->push_back(t);
        return {};
      },
      [p] { return p->empty() ? std::string("[]") : Sprintf("[%d entries]", static_cast<int64_t>(p->size())); });
}

// A byte-size flag for a limit field. The literal "-1" is stored as -1 only when allowUnlimited is
// set; every other text goes through RAMInBytes, and a parse error leaves *p as it was.
std::shared_ptr<flags::Value> bytesValue(int64_t* p, bool allowUnlimited) {
  return std::make_shared<fieldValue>(
      "bytes",
      [p, allowUnlimited](const std::string& t) -> Error {
        if (allowUnlimited && t == "-1") {
          *p = -1;
          return {};
        }
        auto v = RAMInBytes(t);
        if (!v) return v.error();
        *p = *v;
        return {};
      },
      [p] { return std::to_string(*p); });
}
}  // namespace

// Registers the container option flags on f, each bound to a field of one freshly made
// containerOptions. The setters hold the raw pointer c, so values land in that record as f parses.
// The returned record must therefore outlive any parsing done through f.
std::unique_ptr<containerOptions> addFlags(flags::FlagSet& f, bool hostAccess) {
  // Annotating and hiding fail only for a name no flag has; every name
  // below is a flag defined just before it, so their results are dropped.
  auto copts = std::make_unique<containerOptions>();
  containerOptions* c = copts.get();
  // hostAccess is stored on the record and also copied by value into the env validator below, so
  // both see the same setting.
  c->hostAccess = hostAccess;

  f.ListVar(&c->attach, "attach", "a", "Attach to STDIN, STDOUT or STDERR", validateAttach);
  f.ListVar(&c->deviceCgroupRules, "device-cgroup-rule", "", "Add a rule to the cgroup allowed devices list",
            validateDeviceCgroupRule);
  f.ListVar(&c->devices, "device", "", "Add a host device to the container");
  // Each --gpus value is parsed by parseGpus into its own record in c->gpus.
  f.Var(recordList(&c->gpus, "gpu-request", &parseGpus), "gpus", "",
        "GPU devices to add to the container ('all' to pass all GPUs)");
  (void)f.SetAnnotation("gpus", "version", {"1.40"});
  f.ListVar(&c->env, "env", "e", "Set environment variables",
            [hostAccess](const std::string& v) { return validateEnv(v, hostAccess); });
  f.ListVar(&c->envFile, "env-file", "", "Read in a file of environment variables");
  f.StringVar(&c->entrypoint, "entrypoint", "", "", "Overwrite the default ENTRYPOINT of the image");
  f.ListVar(&c->groupAdd, "group-add", "", "Add additional groups to join");
  f.StringVar(&c->hostname, "hostname", "h", "", "Container host name");
  f.StringVar(&c->domainname, "domainname", "", "", "Container NIS domain name");
  f.BoolVar(&c->stdin, "interactive", "i", false, "Keep STDIN open even if not attached");
  f.ListVar(&c->labels, "label", "l", "Set meta data on a container", validateLabel);
  f.ListVar(&c->labelsFile, "label-file", "", "Read in a line delimited file of labels");
  f.BoolVar(&c->readonlyRootfs, "read-only", "", false, "Mount the container's root filesystem as read only");
  f.StringVar(&c->restartPolicy, "restart", "", "no", "Restart policy to apply when a container exits");
  f.StringVar(&c->stopSignal, "stop-signal", "", "", "Signal to stop the container");
  f.IntVar(&c->stopTimeout, "stop-timeout", "", 0, "Timeout (in seconds) to stop a container");
  (void)f.SetAnnotation("stop-timeout", "version", {"1.25"});
  // sysctl values are collected into a map after validateSysctl accepts them.
  f.MapVar(&c->sysctls, "sysctl", "", "Sysctl options", validateSysctl);
  f.BoolVar(&c->tty, "tty", "t", false, "Allocate a pseudo-TTY");
  // ulimits are keyed by the parsed Name, so a second --ulimit for the same name replaces the
  // first. The shown value counts the distinct names.
  f.Var(std::make_shared<fieldValue>(
            "ulimit",
            [c](const std::string& t) -> Error {
              auto u = parseUlimit(t);
              if (!u) return u.error();
              c->ulimits[u->Name] = *u;
              return {};
            },
            [c] { return Sprintf("[%d entries]", static_cast<int64_t>(c->ulimits.size())); }),
        "ulimit", "", "Ulimit options");
  f.StringVar(&c->user, "user", "u", "", "Username or UID (format: <name|uid>[:<group|gid>])");
  f.StringVar(&c->workingDir, "workdir", "w", "", "Working directory inside the container");
  f.BoolVar(&c->autoRemove, "rm", "", false, "Automatically remove the container when it exits");

  f.ListVar(&c->capAdd, "cap-add", "", "Add Linux capabilities");
  f.ListVar(&c->capDrop, "cap-drop", "", "Drop Linux capabilities");
  f.BoolVar(&c->privileged, "privileged", "", false, "Give extended privileges to this container");
  f.ListVar(&c->securityOpt, "security-opt", "", "Security Options");
  f.StringVar(&c->usernsMode, "userns", "", "", "User namespace to use");
  f.StringVar(&c->cgroupnsMode, "cgroupns", "", "",
              "Cgroup namespace to use (host|private)\n'host':    Run the container in the Docker host's cgroup "
              "namespace\n'private': Run the container in its own private cgroup namespace\n'':        Use the "
              "cgroup namespace as configured by the\n           default-cgroupns-mode option on the daemon (default)");
  (void)f.SetAnnotation("cgroupns", "version", {"1.41"});

  f.ListVar(&c->extraHosts, "add-host", "", "Add a custom host-to-IP mapping (host:ip)", validateExtraHost);
  f.ListVar(&c->dns, "dns", "", "Set custom DNS servers", validateIPAddress);
  // "dns-opt" and "dns-option" write into the same dnsOptions list. Only the first is hidden from
  // help, and values from both spellings accumulate together in command-line order.
  f.ListVar(&c->dnsOptions, "dns-opt", "", "Set DNS options");
  (void)f.MarkHidden("dns-opt");
  f.ListVar(&c->dnsOptions, "dns-option", "", "Set DNS options");
  f.ListVar(&c->dnsSearch, "dns-search", "", "Set custom DNS search domains", validateDNSSearch);
  f.ListVar(&c->expose, "expose", "", "Expose a port or a range of ports");
  f.StringVar(&c->ipv4Address, "ip", "", "", "IPv4 address (e.g., 172.30.100.104)");
  f.StringVar(&c->ipv6Address, "ip6", "", "", "IPv6 address (e.g., 2001:db8::33)");
  f.ListVar(&c->links, "link", "", "Add link to another container", validateLink);
  f.ListVar(&c->linkLocalIPs, "link-local-ip", "", "Container IPv4/IPv6 link-local addresses");
  f.StringVar(&c->macAddress, "mac-address", "", "", "Container MAC address (e.g., 92:d0:c6:0a:29:33)");
  f.ListVar(&c->publish, "publish", "p", "Publish a container's port(s) to the host");
  f.BoolVar(&c->publishAll, "publish-all", "P", false, "Publish all exposed ports to random ports");
  // One value object serves both "net" and "network", so either spelling appends its parsed
  // attachment to netMode in command-line order.
  auto network = std::make_shared<fieldValue>(
      "network",
      [c](const std::string& t) -> Error {
        auto n = parseNetworkAttachment(t);
        if (!n) return n.error();
        c->netMode.push_back(std::move(*n));
        return {};
      },
      [c] {
        std::string out;
        for (const auto& n : c->netMode) out += (out.empty() ? "" : ",") + n.Target;
        return out;
      });
  f.Var(network, "net", "", "Connect a container to a network");
  (void)f.MarkHidden("net");
  f.Var(network, "network", "", "Connect a container to a network");
  // "net-alias" and "network-alias" share the aliases list in the same way as the DNS option pair.
  f.ListVar(&c->aliases, "net-alias", "", "Add network-scoped alias for the container");
  (void)f.MarkHidden("net-alias");
  f.ListVar(&c->aliases, "network-alias", "", "Add network-scoped alias for the container");

  f.StringVar(&c->loggingDriver, "log-driver", "", "", "Logging driver for the container");
  f.StringVar(&c->volumeDriver, "volume-driver", "", "", "Optional volume driver for the container");
  f.ListVar(&c->loggingOpts, "log-opt", "", "Log driver options");
  f.ListVar(&c->storageOpt, "storage-opt", "", "Storage driver options for the container");
  f.ListVar(&c->tmpfs, "tmpfs", "", "Mount a tmpfs directory");
  f.ListVar(&c->volumesFrom, "volumes-from", "", "Mount volumes from the specified container(s)");
  f.ListVar(&c->volumes, "volume", "v", "Bind mount a volume");
  // Each --mount text is pushed onto mountTexts beside its parsed record in mounts, at the same
  // index. A text that fails parseMount goes into neither list.
  f.Var(recordList(&c->mounts, "mount", &parseMount, &c->mountTexts), "mount", "",
        "Attach a filesystem mount to the container");

  f.StringVar(&c->healthCmd, "health-cmd", "", "", "Command to run to check health");
  // Duration flags default to 0, which the help text spells as "0s".
  f.DurationVar(&c->healthInterval, "health-interval", "", 0, "Time between running the check (ms|s|m|h) (default 0s)");
  f.IntVar(&c->healthRetries, "health-retries", "", 0, "Consecutive failures needed to report unhealthy");
  f.DurationVar(&c->healthTimeout, "health-timeout", "", 0,
                "Maximum time to allow one check to run (ms|s|m|h) (default 0s)");
  f.DurationVar(&c->healthStartPeriod, "health-start-period", "", 0,
                "Start period for the container to initialize before starting health-retries countdown (ms|s|m|h) "
                "(default 0s)");
  (void)f.SetAnnotation("health-start-period", "version", {"1.29"});
  f.BoolVar(&c->noHealthcheck, "no-healthcheck", "", false, "Disable any container-specified HEALTHCHECK");

  // blkio-weight is stored as an unsigned 16-bit value; the help text states the accepted range,
  // but nothing here enforces it.
  f.Uint16Var(&c->blkioWeight, "blkio-weight", "", 0,
              "Block IO (relative weight), between 10 and 1000, or 0 to disable (default 0)");
  // The per-device weight and throttle flags below each parse one device record per occurrence
  // through recordList.
  f.Var(recordList(&c->blkioWeightDevice, "list", &parseWeightDevice), "blkio-weight-device", "",
        "Block IO weight (relative device weight)");
  f.StringVar(&c->containerIDFile, "cidfile", "", "", "Write the container ID to the file");
  f.StringVar(&c->cpusetCpus, "cpuset-cpus", "", "", "CPUs in which to allow execution (0-3, 0,1)");
  f.StringVar(&c->cpusetMems, "cpuset-mems", "", "", "MEMs in which to allow execution (0-3, 0,1)");
  // The "ostype" annotation marks the Windows-only flags; the flags themselves are registered on
  // every platform.
  f.Int64Var(&c->cpuCount, "cpu-count", "", 0, "CPU count (Windows only)");
  (void)f.SetAnnotation("cpu-count", "ostype", {"windows"});
  f.Int64Var(&c->cpuPercent, "cpu-percent", "", 0, "CPU percent (Windows only)");
  (void)f.SetAnnotation("cpu-percent", "ostype", {"windows"});
  f.Int64Var(&c->cpuPeriod, "cpu-period", "", 0, "Limit CPU CFS (Completely Fair Scheduler) period");
  f.Int64Var(&c->cpuQuota, "cpu-quota", "", 0, "Limit CPU CFS (Completely Fair Scheduler) quota");
  f.Int64Var(&c->cpuRealtimePeriod, "cpu-rt-period", "", 0, "Limit CPU real-time period in microseconds");
  (void)f.SetAnnotation("cpu-rt-period", "version", {"1.25"});
  f.Int64Var(&c->cpuRealtimeRuntime, "cpu-rt-runtime", "", 0, "Limit CPU real-time runtime in microseconds");
  (void)f.SetAnnotation("cpu-rt-runtime", "version", {"1.25"});
  f.Int64Var(&c->cpuShares, "cpu-shares", "c", 0, "CPU shares (relative weight)");
  // --cpus is parsed by parseNanoCPUs into one integer field, so a later --cpus overwrites an
  // earlier one. The shown value is that integer, not the decimal text given.
  f.Var(std::make_shared<fieldValue>(
            "decimal",
            [c](const std::string& t) -> Error {
              auto n = parseNanoCPUs(t);
              if (!n) return n.error();
              c->cpus = *n;
              return {};
            },
            [c] { return std::to_string(c->cpus); }),
        "cpus", "", "Number of CPUs");
  (void)f.SetAnnotation("cpus", "version", {"1.25"});
  f.Var(recordList(&c->deviceReadBps, "list", &parseThrottleBpsDevice), "device-read-bps", "",
        "Limit read rate (bytes per second) from a device");
  f.Var(recordList(&c->deviceReadIOps, "list", &parseThrottleIOpsDevice), "device-read-iops", "",
        "Limit read rate (IO per second) from a device");
  f.Var(recordList(&c->deviceWriteBps, "list", &parseThrottleBpsDevice), "device-write-bps", "",
        "Limit write rate (bytes per second) to a device");
  f.Var(recordList(&c->deviceWriteIOps, "list", &parseThrottleIOpsDevice), "device-write-iops", "",
        "Limit write rate (IO per second) to a device");
  // io-maxbandwidth takes a byte size like the memory flags and does not take "-1" literally.
  f.Var(bytesValue(&c->ioMaxBandwidth, false), "io-maxbandwidth", "",
        "Maximum IO bandwidth limit for the system drive (Windows only)");
  (void)f.SetAnnotation("io-maxbandwidth", "ostype", {"windows"});
  f.Uint64Var(&c->ioMaxIOps, "io-maxiops", "", 0, "Maximum IOps limit for the system drive (Windows only)");
  (void)f.SetAnnotation("io-maxiops", "ostype", {"windows"});
  // kernel-memory, memory, memory-reservation and shm-size pass "-1" to RAMInBytes like any other
  // text.
  f.Var(bytesValue(&c->kernelMemory, false), "kernel-memory", "", "Kernel memory limit");
  f.Var(bytesValue(&c->memory, false), "memory", "m", "Memory limit");
  f.Var(bytesValue(&c->memoryReservation, false), "memory-reservation", "", "Memory soft limit");
  // Only memory-swap accepts the literal "-1", which is stored as -1 to mean unlimited swap.
  f.Var(bytesValue(&c->memorySwap, true), "memory-swap", "",
        "Swap limit equal to memory plus swap: '-1' to enable unlimited swap");
  // The default -1 lies outside the documented range of 0 to 100, so an unset flag differs from
  // any value given.
  f.Int64Var(&c->swappiness, "memory-swappiness", "", -1, "Tune container memory swappiness (0 to 100)");
  f.BoolVar(&c->oomKillDisable, "oom-kill-disable", "", false, "Disable OOM Killer");
  f.IntVar(&c->oomScoreAdj, "oom-score-adj", "", 0, "Tune host's OOM preferences (-1000 to 1000)");
  // pids-limit is a plain integer flag, so "-1" is stored as given without going through
  // RAMInBytes.
  f.Int64Var(&c->pidsLimit, "pids-limit", "", 0, "Tune container pids limit (set -1 for unlimited)");

  f.StringVar(&c->cgroupParent, "cgroup-parent", "", "", "Optional parent cgroup for the container");
  f.StringVar(&c->ipcMode, "ipc", "", "", "IPC mode to use");
  f.StringVar(&c->isolation, "isolation", "", "", "Container isolation technology");
  f.StringVar(&c->pidMode, "pid", "", "", "PID namespace to use");
  f.Var(bytesValue(&c->shmSize, false), "shm-size", "", "Size of /dev/shm");
  f.StringVar(&c->utsMode, "uts", "", "", "UTS namespace to use");
  f.StringVar(&c->runtime, "runtime", "", "", "Runtime to use for this container");
  f.BoolVar(&c->init, "init", "", false, "Run an init inside the container that forwards signals and reaps processes");
  (void)f.SetAnnotation("init", "version", {"1.25"});
  // Ownership of the record passes to the caller, while f keeps only the raw pointer c captured in
  // its setters.
  return copts;
}

}  // namespace vellicor::container
