/*
 * Drives the docker-run option layer end to end and checks what comes out. Each case's text is
 * split into words, read by the flag set that addFlags fills, turned into create settings by
 * parse, and compared as JSON. A table case names either the exact error expected or JSON pointers
 * with their wanted values, where the absent sentinel requires a field to be missing. Further
 * tests cover the cap on port counts, how hostAccess changes the handling of runner environment
 * and files, the size of the flag table, and the value readers called directly.
 */
#include "engine/pkg/container/docker_cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/shellwords/shellwords.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::container {
namespace {

using nlohmann::json;

// The option text through the splitter, the flag set and parse; the three
// records as one JSON document {"Config", "HostConfig", "NetworkingConfig"}.
Result<json> parseOptions(const std::string& text, bool hostAccess = false) {
  // A split error is returned as it is, before any flag is read; a quoted value such as 'curl -f
  // x' reaches the flag parser as one word.
  auto words = support::shellwords::Split(text);
  if (!words) return support::Fail(words.error());
  // A fresh flag set on each call, so no value or repeated-flag state carries over from one case
  // to the next.
  support::flags::FlagSet flags("container_flags");
  // copts holds the fields the flags write into, so it has to stay alive until parse below has
  // read it.
  auto copts = addFlags(flags, hostAccess);
  // Parse returns an error value that tests true on failure. Its message is what the error cases
  // compare: unknown flag, missing argument, or a value reader's complaint wrapped as invalid
  // argument "..." for "..." flag.
  if (auto err = flags.Parse(*words)) return support::Fail(err);
  // The server OS is always "linux" here, so every --device case is read with the Linux rules.
  auto parsed = parse(flags, *copts, "linux");
  if (!parsed) return support::Fail(parsed.error());
  // Each record is rendered with its own ToJSON and parsed back, so expectations compare
  // structure. Object key order does not matter, array order does, and a field a record leaves out
  // of its JSON can be tested as missing.
  return json{{"Config", json::parse(parsed->Config.ToJSON())},
              {"HostConfig", json::parse(parsed->HostConfig.ToJSON())},
              {"NetworkingConfig", json::parse(parsed->NetworkingConfig.ToJSON())}};
}

// A sentinel compared by value. A wanted value equal to it means the pointer must not resolve, so
// no case can expect a field whose real value is this very string.
const json absent = "<absent>";

struct Case {
  std::string options;
  std::string error;                                    // empty: must parse
  std::vector<std::pair<std::string, json>> want = {};  // JSON pointer -> value
};

// Runs one table case. ASSERT macros here return from check only, so a failed case skips its own
// remaining pointers while the calling loop still goes on to the next case.
void check(const Case& c, bool hostAccess = false) {
  SCOPED_TRACE(c.options);
  auto got = parseOptions(c.options, hostAccess);
  // A non-empty error means the options must be refused with exactly that message, and no pointers
  // are checked then.
  if (!c.error.empty()) {
    // The streamed dump is evaluated only when the assertion fails, which is when got holds a
    // value, so dereferencing it there is valid.
    ASSERT_FALSE(got.has_value()) << got->dump();
    EXPECT_EQ(got.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  for (const auto& [pointer, value] : c.want) {
    // A JSON pointer escapes a slash inside a key as ~1, so /HostConfig/PortBindings/80~1tcp
    // addresses the key 80/tcp.
    json::json_pointer p(pointer);
    if (value == absent) {
      // The ternary calls at only when the pointer exists, because at on a missing pointer throws.
      EXPECT_FALSE(got->contains(p)) << pointer << " = " << (got->contains(p) ? got->at(p).dump() : "");
    } else {
      // A missing field ends this case here, since at below would throw on it.
      ASSERT_TRUE(got->contains(p)) << pointer << " missing in " << got->dump();
      EXPECT_EQ(got->at(p), value) << pointer;
    }
  }
}

// Shorthand for wanted values written as JSON text; malformed text throws and fails the test.
json J(const char* text) { return json::parse(text); }

// Besides single flags, the cases fix the defaults of an empty text (NetworkMode default,
// MemorySwappiness -1, empty Dns lists) and how repeats behave. Identical -p and -v binds are kept
// once, repeated -e values are all kept in order, a later --hostname wins, and a relative -v
// source is resolved against the current directory.
TEST(ContainerOptions, Records) {
  const std::vector<Case> cases = {
      {"",
       "",
       {{"/Config/AttachStdout", true},
        {"/Config/AttachStderr", true},
        {"/Config/AttachStdin", absent},
        {"/Config/Healthcheck", absent},
        {"/Config/Entrypoint", absent},
        {"/HostConfig/NetworkMode", "default"},
        {"/HostConfig/RestartPolicy/Name", "no"},
        {"/HostConfig/MemorySwappiness", -1},
        {"/HostConfig/OomKillDisable", false},
        {"/HostConfig/PidsLimit", 0},
        {"/HostConfig/Dns", J("[]")},
        {"/HostConfig/DnsSearch", J("[]")},
        {"/HostConfig/DnsOptions", J("[]")},
        {"/HostConfig/MaskedPaths", absent},
        {"/HostConfig/Init", absent},
        {"/NetworkingConfig", J("{}")}}},
      {"-it image ignored",
       "",
       {{"/Config/Tty", true},
        {"/Config/OpenStdin", true},
        {"/Config/AttachStdin", true},
        {"/Config/StdinOnce", true},
        {"/Config/Cmd", absent}}},
      {"--tty=false -t=false", "", {{"/Config/Tty", absent}}},
      {"--hostname a --hostname b -u 1000:1000 -w /src",
       "",
       {{"/Config/Hostname", "b"}, {"/Config/User", "1000:1000"}, {"/Config/WorkingDir", "/src"}}},
      {"-e A=1 -e B= -e A=2", "", {{"/Config/Env", J(R"(["A=1","B=","A=2"])")}}},
      {"--memory-swap -1 -m 1g --memory-reservation 512m --shm-size 1.5k",
       "",
       {{"/HostConfig/MemorySwap", -1},
        {"/HostConfig/Memory", 1073741824},
        {"/HostConfig/MemoryReservation", 536870912},
        {"/HostConfig/ShmSize", 1536}}},
      {"--cpus 1.5 -c 512 --cpuset-cpus 0-1",
       "",
       {{"/HostConfig/NanoCpus", 1500000000}, {"/HostConfig/CpuShares", 512}, {"/HostConfig/CpusetCpus", "0-1"}}},
      {"--cpus 0.000000001", "", {{"/HostConfig/NanoCpus", 1}}},
      {"--device /dev/sda:/dev/xvda:rw --device /dev/sdb:rw --device /dev/sdc",
       "",
       {{"/HostConfig/Devices", J(R"([{"PathOnHost":"/dev/sda","PathInContainer":"/dev/xvda","CgroupPermissions":"rw"},
                                      {"PathOnHost":"/dev/sdb","PathInContainer":"/dev/sdb","CgroupPermissions":"rw"},
                                      {"PathOnHost":"/dev/sdc","PathInContainer":"/dev/sdc","CgroupPermissions":"rwm"}])")}}},
      {"-p 8080:80 -p 127.0.0.1:9000-9001:90-91/udp -p published=7000,target=70 -p target=60,protocol=udp -p 50",
       "",
       {{"/Config/ExposedPorts", J(R"({"80/tcp":{},"90/udp":{},"91/udp":{},"70/tcp":{},"60/udp":{},"50/tcp":{}})")},
        {"/HostConfig/PortBindings/80~1tcp", J(R"([{"HostPort":"8080"}])")},
        {"/HostConfig/PortBindings/91~1udp", J(R"([{"HostIp":"127.0.0.1","HostPort":"9001"}])")},
        {"/HostConfig/PortBindings/70~1tcp", J(R"([{"HostPort":"7000"}])")},
        {"/HostConfig/PortBindings/60~1udp", J(R"([{}])")},
        {"/HostConfig/PortBindings/50~1tcp", J(R"([{}])")}}},
      {"--expose 7000-7002/udp --expose 80",
       "",
       {{"/Config/ExposedPorts", J(R"({"7000/udp":{},"7001/udp":{},"7002/udp":{},"80/tcp":{}})")}}},
      // A binding asked for twice is kept once.
      {"-p 8080:80 -p 8080:80 -p 127.0.0.1:8080:80 -p 1-2:1-2 -p 1-2:1-2",
       "",
       {{"/HostConfig/PortBindings/80~1tcp", J(R"([{"HostPort":"8080"},{"HostIp":"127.0.0.1","HostPort":"8080"}])")},
        {"/HostConfig/PortBindings/2~1tcp", J(R"([{"HostPort":"2"}])")}}},
      {"--mount type=bind,source=/src,target=/dst,readonly,bind-propagation=rshared "
       "--mount type=tmpfs,dst=/t,tmpfs-size=64m,tmpfs-mode=1770 --mount src=data,dst=/data,volume-nocopy",
       "",
       {{"/HostConfig/Mounts",
         J(R"([{"Type":"bind","Source":"/src","Target":"/dst","ReadOnly":true,"BindOptions":{"Propagation":"rshared"}},
               {"Type":"tmpfs","Target":"/t","TmpfsOptions":{"SizeBytes":67108864,"Mode":1016}},
               {"Type":"volume","Source":"data","Target":"/data","VolumeOptions":{"NoCopy":true}}])")}}},
      {"-v /data -v /a:/b:ro -v /a:/b:ro -v named:/n",
       "",
       {{"/Config/Volumes", J(R"({"/data":{}})")}, {"/HostConfig/Binds", J(R"(["/a:/b:ro","named:/n"])")}}},
      {"-v ./cache:/cache",
       "",
       {{"/HostConfig/Binds", json::array({std::filesystem::current_path().string() + "/cache:/cache"})}}},
      {"--entrypoint=", "", {{"/Config/Entrypoint", J(R"([""])")}}},
      {"--entrypoint /bin/sh", "", {{"/Config/Entrypoint", J(R"(["/bin/sh"])")}}},
      {"--rm --restart no", "", {{"/HostConfig/AutoRemove", true}}},
      {"--restart on-failure:3",
       "",
       {{"/HostConfig/RestartPolicy", J(R"({"Name":"on-failure","MaximumRetryCount":3})")}}},
      {"--security-opt label:disable --security-opt seccomp=unconfined --security-opt systempaths=unconfined",
       "",
       {{"/HostConfig/SecurityOpt", J(R"(["label:disable","seccomp=unconfined"])")},
        {"/HostConfig/MaskedPaths", J("[]")},
        {"/HostConfig/ReadonlyPaths", J("[]")}}},
      {"--no-healthcheck", "", {{"/Config/Healthcheck", J(R"({"Test":["NONE"]})")}}},
      {"--health-cmd 'curl -f x' --health-interval 30s --health-retries 3",
       "",
       {{"/Config/Healthcheck", J(R"({"Test":["CMD-SHELL","curl -f x"],"Interval":30000000000,"Retries":3})")}}},
      {"--stop-timeout 5 --init", "", {{"/Config/StopTimeout", 5}, {"/HostConfig/Init", true}}},
      {"--stop-timeout 0 --init=false", "", {{"/Config/StopTimeout", 0}, {"/HostConfig/Init", false}}},
      {"--network host", "", {{"/HostConfig/NetworkMode", "host"}, {"/NetworkingConfig/EndpointsConfig", absent}}},
      {"--network name=mynet,alias=web,ip=10.1.2.3,driver-opt=k=v",
       "",
       {{"/HostConfig/NetworkMode", "mynet"},
        {"/NetworkingConfig/EndpointsConfig/mynet",
         J(R"({"Aliases":["web"],"DriverOpts":{"k":"v"},"IPAMConfig":{"IPv4Address":"10.1.2.3"}})")}}},
      {"--network mynet --network-alias a --ip 10.0.0.2",
       "",
       {{"/NetworkingConfig/EndpointsConfig/mynet",
         J(R"({"Aliases":["a"],"IPAMConfig":{"IPv4Address":"10.0.0.2"}})")}}},
      {"--device-read-bps /dev/sda:1mb --device-write-iops /dev/sdb:100 --blkio-weight-device /dev/sda:300",
       "",
       {{"/HostConfig/BlkioDeviceReadBps", J(R"([{"Path":"/dev/sda","Rate":1048576}])")},
        {"/HostConfig/BlkioDeviceWriteIOps", J(R"([{"Path":"/dev/sdb","Rate":100}])")},
        {"/HostConfig/BlkioWeightDevice", J(R"([{"Path":"/dev/sda","Weight":300}])")}}},
      {"--ulimit nofile=1024:2048 --ulimit core=0 --ulimit nofile=10",
       "",
       {{"/HostConfig/Ulimits", J(R"([{"Name":"core"},{"Name":"nofile","Soft":10,"Hard":10}])")}}},
      {"--gpus all --gpus '\"device=0,1\",capabilities=compute'",
       "",
       {{"/HostConfig/DeviceRequests",
         J(R"([{"Count":-1,"Capabilities":[["gpu"]]},{"DeviceIDs":["0","1"],"Capabilities":[["compute","gpu"]]}])")}}},
      {"--device-cgroup-rule 'c 1:3 mr' -a STDOUT",
       "",
       {{"/HostConfig/DeviceCgroupRules", J(R"(["c 1:3 mr"])")},
        {"/Config/AttachStdout", true},
        {"/Config/AttachStderr", absent}}},
      {"--dns ' 8.8.8.8 ' --dns ::ffff:1.2.3.4 --dns-search example.com --dns-search . --dns-option ndots:2 "
       "--add-host a=10.0.0.1 --add-host b:[::1] --add-host gw:host-gateway",
       "",
       {{"/HostConfig/Dns", J(R"(["8.8.8.8","1.2.3.4"])")},
        {"/HostConfig/DnsSearch", J(R"(["example.com","."])")},
        {"/HostConfig/DnsOptions", J(R"(["ndots:2"])")},
        {"/HostConfig/ExtraHosts", J(R"(["a:10.0.0.1","b:::1","gw:host-gateway"])")}}},
      {"--tmpfs /run:rw,size=64m --tmpfs /x --sysctl net.ipv4.ip_forward=1 --sysctl kernel.msgmax=1=2",
       "",
       {{"/HostConfig/Tmpfs", J(R"({"/run":"rw,size=64m","/x":""})")},
        {"/HostConfig/Sysctls", J(R"({"net.ipv4.ip_forward":"1","kernel.msgmax":"1=2"})")}}},
      {"-l a=1 -l b --label 'c= x'", "", {{"/Config/Labels", J(R"({"a":"1","b":"","c":" x"})")}}},
      {"--log-driver json-file --log-opt max-size=10m --storage-opt size=1G",
       "",
       {{"/HostConfig/LogConfig", J(R"({"Type":"json-file","Config":{"max-size":"10m"}})")},
        {"/HostConfig/StorageOpt", J(R"({"size":"1G"})")}}},
      {"--mac-address 92:d0:c6:0a:29:33 --pid host --uts host --userns host --cgroupns private --ipc shareable",
       "",
       {{"/Config/MacAddress", "92:d0:c6:0a:29:33"},
        {"/HostConfig/PidMode", "host"},
        {"/HostConfig/CgroupnsMode", "private"},
        {"/HostConfig/IpcMode", "shareable"}}},
      {"--link db:database --volumes-from other:ro --cap-add NET_ADMIN --cap-drop ALL --group-add 50 --privileged",
       "",
       {{"/HostConfig/Links", J(R"(["db:database"])")},
        {"/HostConfig/VolumesFrom", J(R"(["other:ro"])")},
        {"/HostConfig/CapAdd", J(R"(["NET_ADMIN"])")},
        {"/HostConfig/CapDrop", J(R"(["ALL"])")},
        {"/HostConfig/GroupAdd", J(R"(["50"])")},
        {"/HostConfig/Privileged", true}}},
  };
  // Every case runs with hostAccess false, check's default.
  for (const auto& c : cases) check(c);
}

// Expected messages come from three layers. The flag parser reports unknown flags and missing
// arguments. A flag's value reader reports bad values, wrapped with the value and the flag's
// names. parse's own checks across flags carry no wrapper, for example the swappiness range, port
// ranges, restart policy and network conflicts.
TEST(ContainerOptions, Errors) {
  // In the -p 1-3:1-2 case, the message names the container range 1-2 before the host range 1-3,
  // the reverse of the option text.
  const std::vector<Case> cases = {
      {"--nope", "unknown flag: --nope"},
      {"-itx", "unknown shorthand flag: 'x' in -x"},
      {"-e", "flag needs an argument: 'e' in -e"},
      {"--user", "flag needs an argument: --user"},
      {"-e =x", "invalid argument \"=x\" for \"-e, --env\" flag: invalid environment variable: =x"},
      {"--cpus 0.0000000001", "invalid argument \"0.0000000001\" for \"--cpus\" flag: value is too precise"},
      {"--cpus x", "invalid argument \"x\" for \"--cpus\" flag: failed to parse x as a rational number"},
      {"-m 1x", "invalid argument \"1x\" for \"-m, --memory\" flag: invalid size: '1x'"},
      {"--memory-swap -2", "invalid argument \"-2\" for \"--memory-swap\" flag: invalid size: '-2'"},
      {"--health-interval 5",
       "invalid argument \"5\" for \"--health-interval\" flag: time: missing unit in duration \"5\""},
      {"--blkio-weight 70000", "invalid argument \"70000\" for \"--blkio-weight\" flag: strconv.ParseUint: parsing "
                               "\"70000\": value out of range"},
      {"--attach stdlog",
       "invalid argument \"stdlog\" for \"-a, --attach\" flag: valid streams are STDIN, STDOUT and STDERR"},
      {"--device-cgroup-rule 'c 1:3 mrx'",
       "invalid argument \"c 1:3 mrx\" for \"--device-cgroup-rule\" flag: invalid device cgroup format 'c 1:3 mrx'"},
      {"--device-cgroup-rule 'x *:* rwm'",
       "invalid argument \"x *:* rwm\" for \"--device-cgroup-rule\" flag: invalid device cgroup format 'x *:* rwm'"},
      {"-l 'a b=c'", "invalid argument \"a b=c\" for \"-l, --label\" flag: label 'a b' contains whitespaces"},
      {"-l =c", "invalid argument \"=c\" for \"-l, --label\" flag: invalid label '=c': empty name"},
      {"--sysctl vm.swappiness=1",
       "invalid argument \"vm.swappiness=1\" for \"--sysctl\" flag: sysctl 'vm.swappiness=1' is not allowed"},
      {"--dns 1.2.3", "invalid argument \"1.2.3\" for \"--dns\" flag: IP address is not correctly formatted: 1.2.3"},
      {"--dns-search -bad-", "invalid argument \"-bad-\" for \"--dns-search\" flag: -bad- is not a valid domain"},
      {"--add-host nohost", "invalid argument \"nohost\" for \"--add-host\" flag: bad format for add-host: \"nohost\""},
      {"--add-host a:b", "invalid argument \"a:b\" for \"--add-host\" flag: invalid IP address in add-host: \"b\""},
      {"--link a:b:c", "invalid argument \"a:b:c\" for \"--link\" flag: bad format for links: a:b:c"},
      {"--mount source=x", "invalid argument \"source=x\" for \"--mount\" flag: target is required"},
      {"--mount type=bind,target=/x,foo=1", "invalid argument \"type=bind,target=/x,foo=1\" for \"--mount\" flag: "
                                            "unexpected key 'foo' in 'foo=1'"},
      {"--ulimit nofile=2:1", "invalid argument \"nofile=2:1\" for \"--ulimit\" flag: ulimit soft limit must be less "
                              "than or equal to hard limit: 2 > 1"},
      {"--ulimit bogus=1", "invalid argument \"bogus=1\" for \"--ulimit\" flag: invalid ulimit type: bogus"},
      {"--gpus count=x", "invalid argument \"count=x\" for \"--gpus\" flag: count must be an integer"},
      {"--gpus driver=a,driver=b", "invalid argument \"driver=a,driver=b\" for \"--gpus\" flag: gpu request key "
                                   "'driver' can be specified only once"},
      {"--device-read-bps sda:1mb",
       "invalid argument \"sda:1mb\" for \"--device-read-bps\" flag: bad format for device path: sda:1mb"},
      {"--device-read-iops /dev/sda:x",
       "invalid argument \"/dev/sda:x\" for \"--device-read-iops\" flag: invalid rate for device: /dev/sda:x. The "
       "correct format is <device-path>:<number>. Number must be a positive integer"},
      {"--network name=a,bogus=1",
       "invalid argument \"name=a,bogus=1\" for \"--network\" flag: invalid field key bogus"},
      {"--network alias=a", "invalid argument \"alias=a\" for \"--network\" flag: network name/id is not specified"},
      {"--mac-address 92:d0:c6", "92:d0:c6 is not a valid mac address"},
      {"--memory-swappiness 101", "invalid value: 101. Valid memory swappiness range is 0-100"},
      {"-p published=8080,target", "invalid publish opts format (should be name=value but got 'target')"},
      {"-p 80/xtp", "invalid proto: xtp"},
      {"-p 1-3:1-2", "invalid ranges specified for container and host Ports: 1-2 and 1-3"},
      {"--expose 80:80", "invalid port format for --expose: 80:80"},
      {"--expose -", "invalid range format for --expose: -, error: strconv.ParseUint: parsing \"\": invalid syntax"},
      {"--expose /udp", "invalid range format for --expose: /udp, error: empty string specified for ports"},
      {"--expose 9-3", "invalid range format for --expose: 9-3, error: invalid range specified for port: 9-3"},
      {"--expose 9-x",
       "invalid range format for --expose: 9-x, error: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"--device sda", "sda is not an absolute path"},
      {"--device /dev/a:/b:rx", "bad mode specified: rx"},
      {"--device :/b", "bad format for path: :/b"},
      {"--pid container:", "--pid: invalid PID mode"},
      {"--cgroupns other", "--cgroupns: invalid CGROUP mode"},
      {"--restart :3", "invalid restart policy format: no policy provided before colon"},
      {"--restart always:x", "invalid restart policy format: maximum retry count must be an integer"},
      {"--rm --restart always", "Conflicting options: --restart and --rm"},
      {"--log-driver none --log-opt a=b", "invalid logging opts for driver none"},
      {"--security-opt foo", "Invalid --security-opt: \"foo\""},
      {"--storage-opt size", "invalid storage option"},
      {"--no-healthcheck --health-cmd x", "--no-healthcheck conflicts with --health-* options"},
      {"--health-retries -1", "--health-retries cannot be negative"},
      {"--health-timeout -1s", "--health-timeout cannot be negative"},
      {"--network none --network-alias a", "network-scoped aliases are only supported for user-defined networks"},
      {"--network a --network a", "network \"a\" is specified multiple times"},
      {"--network none --network mynet",
       "conflicting options: cannot attach both user-defined and non-user-defined network-modes"},
      {"--network name=a,alias=x --network-alias y",
       "conflicting options: cannot specify both --network-alias and per-network alias"},
      // Options from a workflow cannot read the runner machine's files.
      {"--env-file /etc/passwd", "--env-file is not allowed in container options"},
      {"--label-file /etc/passwd", "--label-file is not allowed in container options"},
      {"--security-opt seccomp=/etc/passwd",
       "--security-opt seccomp=<profile file> is not allowed in container options; only seccomp=unconfined is"},
  };
  for (const auto& c : cases) check(c);
}

// Ranges let a short text ask for very many ports: past 65,536 in all the
// options are refused before anything is laid out.
TEST(ContainerOptions, PortCountsAreBounded) {
  // Each option asks for 65535 bindings, 131070 together, so two are already over the cap of
  // 65536.
  std::string twice = "-p 1-65535:1-65535 -p 1-65535:1-65535";
  check({twice, "too many port bindings: the options ask for more than 65536"});
  // Two hundred copies ask for 13107000 bindings and get the same message as two.
  std::string many;
  for (int i = 0; i < 200; ++i) many += " -p 1-65535:1-65535";
  check({many, "too many port bindings: the options ask for more than 65536"});
  // Exposed ports have their own cap and message: 65535 over tcp plus 65535 over udp is 131070.
  check({"--expose 1-65535 --expose 1-65535/udp", "too many exposed ports: the options ask for more than 65536"});
  // 65535 ranged bindings plus one for -p 1 total exactly 65536. That is not more than the cap, so
  // these options are accepted.
  auto one = parseOptions("-p 1-65535:1-65535 --expose 1-65535 -p 1");
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  // Ports 1 to 65535 over tcp. The --expose range and -p 1 add no new keys, since the ranged -p
  // already exposed them.
  EXPECT_EQ(one->at("/Config/ExposedPorts"_json_pointer).size(), 65535u);
  EXPECT_EQ(one->at("/HostConfig/PortBindings"_json_pointer).size(), 65535u);
  // 1/tcp holds two bindings, HostPort 1 from the range and an empty one from -p 1. They differ,
  // so they are not merged.
  EXPECT_EQ(one->at("/HostConfig/PortBindings/1~1tcp"_json_pointer).size(), 2u);
}

TEST(ContainerOptions, BareEnvNameUsesTheRunnerOnlyWithHostAccess) {
  // The overwrite argument 1 sets the value even if the process already had the variable.
  ASSERT_EQ(setenv("VELLICOR_OPTIONS_TEST", "secret", 1), 0);
  // Without host access, a bare name is passed through as written, whether or not the runner has
  // it.
  check({"-e VELLICOR_OPTIONS_TEST -e VELLICOR_OPTIONS_UNSET",
         "",
         {{"/Config/Env", J(R"(["VELLICOR_OPTIONS_TEST","VELLICOR_OPTIONS_UNSET"])")}}});
  // With host access, a set name is filled as NAME=value, while an unset one stays a bare name.
  check({"-e VELLICOR_OPTIONS_TEST -e VELLICOR_OPTIONS_UNSET",
         "",
         {{"/Config/Env", J(R"(["VELLICOR_OPTIONS_TEST=secret","VELLICOR_OPTIONS_UNSET"])")}}},
        /*hostAccess=*/true);
  // Removed so that later tests in the same process do not see it.
  unsetenv("VELLICOR_OPTIONS_TEST");
}

TEST(ContainerOptions, FilesWithHostAccess) {
  testfixtures::TempDir dir("vellicor-options");
  // Write returns the file's path, which is then used as the option value.
  auto write = [&](const std::string& name, const std::string& body) { return dir.Write(name, body).string(); };
  // Comment and blank lines are dropped, the leading spaces before A=1 are trimmed, and B=x=y
  // splits at its first '='. The bare unset name is left out, unlike a bare -e name.
  std::string env = write("env", "\xEF\xBB\xBF# comment\n\n  A=1\nB=x=y\nVELLICOR_OPTIONS_UNSET\n");
  // The bare l2 is dropped, whereas -l b on the command line yields an empty value.
  std::string labels = write("labels", "l1=a\nl2\n");
  // The profile's text is read and stored in SecurityOpt as seccomp= followed by the JSON in
  // compact form.
  std::string seccomp = write("seccomp.json", "{ \"defaultAction\" : \"SCMP_ACT_ALLOW\" }");
  std::string badEnv = write("bad", "A=1\nmy var=secret-value\n");
  // Env lists the env file's entries before the -e value C=3.
  check({"--env-file " + env + " -e C=3 --label-file " + labels + " -l l3=c --security-opt seccomp=" + seccomp,
         "",
         {{"/Config/Env", J(R"(["A=1","B=x=y","C=3"])")},
          {"/Config/Labels", J(R"({"l1":"a","l3":"c"})")},
          {"/HostConfig/SecurityOpt", J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\"}"])")}}},
        true);
  // The error names the line, never its content.
  check({"--env-file " + badEnv,
         "poorly formatted environment: variable on line 2 of " + badEnv + " contains whitespaces"},
        true);
}

TEST(ContainerOptions, FlagTable) {
  support::flags::FlagSet flags("container_flags");
  auto copts = addFlags(flags);
  // The number of flags addFlags registers; adding or removing a flag has to change it.
  EXPECT_EQ(flags.Flags().size(), 95u);
  int booleans = 0;
  // NoOptDefVal "true" marks flags that may be given without a value, such as --rm or -t.
  for (const auto& f : flags.Flags()) booleans += f->NoOptDefVal == "true";
  // Nine, the same as the bool fields of containerOptions other than hostAccess.
  EXPECT_EQ(booleans, 9);
  // These defaults come from the record's own initializers, not from flag values; -1 reaches
  // MemorySwappiness when no flag is given.
  EXPECT_EQ(copts->restartPolicy, "no");
  EXPECT_EQ(copts->swappiness, -1);
}

TEST(ContainerOptions, ValueReaders) {
  // Suffixes are binary multiples: 32kb is 32 * 1024 = 32768, 0.5m is 524288, a space before the
  // unit is accepted, and a negative size is refused.
  EXPECT_EQ(RAMInBytes("32").value(), 32);
  EXPECT_EQ(RAMInBytes("32kb").value(), 32768);
  EXPECT_EQ(RAMInBytes("1 GiB").value(), 1073741824);
  EXPECT_EQ(RAMInBytes("0.5m").value(), 524288);
  EXPECT_FALSE(RAMInBytes("-1").has_value());
  // Rationals and exponents are both read: 3/2 is 1.5 CPUs, 1500000000 nanos, and 2e-1 is
  // 200000000.
  EXPECT_EQ(parseNanoCPUs("3/2").value(), 1500000000);
  EXPECT_EQ(parseNanoCPUs("2e-1").value(), 200000000);

  // The mode list after the second colon may mix ro with other entries such as z; ro sets
  // ReadOnly.
  auto spec = parseVolumeSpec("/a:/b:ro,z");
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->Type, "bind");
  EXPECT_TRUE(spec->ReadOnly);
  // A source that is not an absolute path makes a named volume, and a lone path has no source.
  EXPECT_EQ(parseVolumeSpec("data:/x")->Type, "volume");
  EXPECT_EQ(parseVolumeSpec("/anon")->Source, "");
  // Errors quote the whole spec, then give the reason.
  EXPECT_EQ(parseVolumeSpec("a::b").error().Message(), "invalid spec: a::b: empty section between colons");
  EXPECT_EQ(parseVolumeSpec("a:b:c:d").error().Message(), "invalid spec: a:b:c:d: too many colons");
}

}  // namespace
}  // namespace vellicor::container
