// The publisher and the subscriber against a real mosquitto broker, started by the test on loopback inside
// the test's own network namespace, with mosquitto's own command line clients on the other end (and, for a
// broker that knows only MQTT 3.1.1, a small stand-in of the test's own). The test thread plays the main
// thread: whatever the connections post waits until the test runs it.
#include "mqtt/callmessage.h"
#include "mqtt/publisher.h"
#include "mqtt/subscriber.h"
#include "support/loopback.h"
#include "support/queueposter.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace mqtt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::TempDir;

namespace {

using TestPoster = testsupport::QueuePoster;

using Losses = std::vector<std::pair<std::size_t, LossReason>>;

// What the handlers of publisher and subscriber report, in order of arrival. It is filled while
// the test runs the poster's queue, so a test has to run the poster before it looks here.
struct Seen {
    // One entry per reported change, not per connection attempt. Several tests check the exact
    // length to show that nothing was told twice.
    std::vector<stage::LinkStatus> statuses;
    std::vector<std::string> debug;
    std::vector<std::string> messages;
    // One entry per report: how many messages the burst lost, and why.
    Losses losses;

    // Counts from the start of the test. To wait for a second event of the same kind, ask for a
    // count of 2, as the first stays in the list.
    std::size_t Count(stage::LinkState kind) const {
        std::size_t n = 0;
        // The comparison adds 1 or 0.
        for (const auto& s : statuses)
            n += s.kind == kind;
        return n;
    }
    bool Has(stage::LinkState kind) const { return Count(kind) > 0; }
    // Everything seen as one text, mostly for failure messages. Link states and loss reasons
    // appear as their enum numbers. One test also searches it to show that the password turns up
    // in no report.
    std::string All() const {
        std::string text;
        for (const auto& s : statuses)
            text += std::to_string(static_cast<int>(s.kind)) + " " + s.reason + "\n";
        for (const auto& d : debug)
            text += d + "\n";
        for (const auto& [count, why] : losses)
            text += "lost " + std::to_string(count) + " (" + std::to_string(static_cast<int>(why)) + ")\n";
        return text;
    }
    bool DebugHas(const std::string& part) const {
        return std::any_of(debug.begin(), debug.end(),
                           [&](const std::string& d) { return d.find(part) != std::string::npos; });
    }
};

// CPU time the whole test process has used: a worker that spins shows here.
std::chrono::milliseconds CpuTime() {
    // The clock sums all threads of the process, so the connection's worker is included; child
    // processes such as the broker are not.
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// A child process; its standard output and error go to a pipe (read with Output) or to a file.
class Child {
public:
    // Without a log file the output goes through a pipe to Output; with one it goes to the file
    // and Output has nothing to read. If the pipe cannot be made, m_pid stays -1 and the object
    // does nothing.
    explicit Child(const std::vector<std::string>& argv, const std::string& logFile = {}) {
        int fds[2] = {-1, -1};
        // O_CLOEXEC closes both pipe ends in any program started later. Without it another child
        // could hold the write end open, and the reader would not see the end of the output. The
        // copies that dup2 makes on 1 and 2 do not carry the flag and survive the exec.
        if (logFile.empty() && ::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Opened for appending, so a broker that is started again adds to its log and the
            // lines from before the restart can still be counted.
            const int out =
                logFile.empty() ? fds[1] : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            // execvp needs a closing null pointer. It returns only when it fails; _exit then ends
            // the child without running the exit handlers and destructors copied from the test.
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        // The parent gives up its write end. While it held one, read would not report the end of
        // the output after the child had finished.
        if (logFile.empty()) {
            ::close(fds[1]);
            m_out = fds[0];
        }
    }
    // SIGKILL cannot be caught or ignored, so the wait inside Kill comes to an end.
    ~Child() {
        Kill(SIGKILL);
        if (m_out >= 0)
            ::close(m_out);
    }
    // A copy would signal and reap the same process and close the same descriptor a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }
    // Sends the signal and then blocks until the process has ended, so a signal that the child
    // ignores would hang here. The guard also keeps a pid of -1 from kill, which would take it as
    // every process it may signal.
    void Kill(int signal) {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, signal);
        ::waitpid(m_pid, nullptr, 0);
        // Makes a second call harmless: the number may by then belong to another process.
        m_pid = -1;
    }
    // Reads until the output holds `lines` line ends or the time is up.
    std::string Output(std::size_t lines, std::chrono::milliseconds timeout = 8000ms) {
        const auto deadline = Clock::now() + timeout;
        // Counts over everything read so far, so `lines` is a total since the start of the child,
        // not the number still to come.
        while (static_cast<std::size_t>(std::count(m_text.begin(), m_text.end(), '\n')) < lines) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms)
                break;
            pollfd p{m_out, POLLIN, 0};
            // Zero is a timeout and -1 an error; both end the wait with what has been read.
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            char buffer[4096];
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            // Zero means that the child closed its output, normally by ending. Calls for a silent
            // mosquitto_pub rely on this: they ask for one line, get none, and return when the
            // program is done.
            if (n <= 0)
                break;
            m_text.append(buffer, static_cast<std::size_t>(n));
        }
        // May hold fewer lines than asked for; the callers' comparisons then fail and show what
        // did arrive.
        return m_text;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    // Kept between calls, so a later Output returns the earlier text as well.
    std::string m_text;
};

// Goes on one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t CountIn(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A mosquitto broker on 127.0.0.1 with a configuration of the test's making, its log in a file.
class Broker {
public:
    // The port is chosen once and kept through every Stop and Start, which is how a client finds
    // the broker again after a restart. The directory is held by reference and must outlive the
    // broker.
    explicit Broker(const TempDir& dir, std::string extra = "allow_anonymous true\n")
        : m_dir(dir), m_port(testsupport::FreeLoopbackPort()), m_extra(std::move(extra)) {}
    ~Broker() { Stop(); }

    std::uint16_t Port() const { return m_port; }
    // For the next Start.
    void SetExtra(std::string extra) { m_extra = std::move(extra); }
    std::string Log() const { return testsupport::ReadWholeFile(m_dir.file("broker.log")); }

    // Writes the configuration anew, so SetExtra takes effect here. A running broker must be
    // stopped first: the new process starts before the assignment below lets go of the old one,
    // and both would want the same port.
    bool Start() {
        // The temporary stream is closed at the end of this statement, before mosquitto reads the
        // file. With persistence off a restart forgets retained messages, and log_type all yields
        // the lines that the tests count. The extra text comes last, so it may open a further
        // listener.
        std::ofstream(m_dir.file("broker.conf"))
            << "listener " << m_port << " 127.0.0.1\n"
            << "user root\npersistence false\nlog_dest stderr\nlog_type all\nconnection_messages true\n"
            << m_extra;
        m_child = std::make_unique<Child>(
            std::vector<std::string>{"mosquitto", "-c", m_dir.file("broker.conf")}, m_dir.file("broker.log"));
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            // A started process is not yet a listening one; returning earlier would let the first
            // connection of a test be refused.
            if (testsupport::LoopbackAccepts(m_port))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        // Adds the log to the failure. The caller's ASSERT_TRUE on the result is what ends the
        // test.
        ADD_FAILURE() << "broker did not start:\n" << Log();
        return false;
    }
    // Waits for the process to end, so the port is free when it returns. It does nothing for a
    // broker that was not started or has already stopped.
    void Stop() {
        if (m_child)
            m_child->Kill(SIGTERM);
        m_child.reset();
    }
    // Waits until the broker's log shows a subscription of the client id.
    bool WaitForSubscription(const std::string& clientId, std::size_t count = 1) {
        // Looks at the whole log, which restarts do not empty, so count is a total over all runs.
        // Messages that are not retained reach only clients already subscribed; the tests
        // therefore wait here before they publish.
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            if (CountIn(Log(), "Received SUBSCRIBE from " + clientId) >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    // The files in here, certificates and password file included, are named in the configuration.
    const TempDir& m_dir;
    std::uint16_t m_port;
    // Whole configuration lines, each with its line end, as they are appended unchanged.
    std::string m_extra;
    std::unique_ptr<Child> m_child;
};

// Arguments for mosquitto_sub: it prints "topic payload" per message (-v), ends after count
// messages (-C) or after eight seconds (-W), and uses the given client id, by which
// WaitForSubscription finds it in the log.
std::vector<std::string> Sub(std::uint16_t port, const std::string& topic, int count, const std::string& id,
                             std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-t",
                                     topic,
                                     "-C",
                                     std::to_string(count),
                                     "-v",
                                     "-q",
                                     "1",
                                     "-W",
                                     "8",
                                     "-i",
                                     id};
    // Further options, such as the CA file for a TLS broker.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// mosquitto_pub sending one message with QoS 1.
std::vector<std::string> Pub(std::uint16_t port, const std::string& topic, const std::string& message) {
    // With QoS 1 the program ends only after the broker has acknowledged the message, so waiting
    // for its exit means that the broker has it.
    return {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t",
            topic,           "-m", message};
}

// Everything but the datagram is fixed, the time included. Calling it again with the same number
// gives the same JSON, and tests build their expected text that way.
CallInfo Call(const std::string& datagram) {
    CallInfo call;
    call.time = "2026-12-15T08:00:00+01:00";
    call.msn = "4711";
    call.caller = "0301234567";
    call.name = "M\xFC"
                "ller";
    call.type = "Telefon";
    call.source = "test";
    call.datagram = datagram;
    return call;
}

// Holds a publisher whose handlers write into seen through the shared poster. Tests that need a
// subscriber create one on the same poster with Noting, and its reports land in the same lists.
class BrokerTest : public ::testing::Test {
protected:
    BrokerTest()
        : poster(std::make_shared<TestPoster>()),
          publisher(poster,
                    Handlers{[this](const stage::LinkStatus& s) { seen.statuses.push_back(s); },
                             [this](const std::string& d) { seen.debug.push_back(d); },
                             [this](std::size_t n, LossReason why) { seen.losses.emplace_back(n, why); }}) {}

    // Leaves user, password, client id, TLS and retry times at their defaults; tests change what
    // they need on the copy.
    BrokerSettings Settings(std::uint16_t port) {
        BrokerSettings s;
        s.host = "127.0.0.1";
        s.port = port;
        return s;
    }
    // Runs posted work while it waits, which is what lets seen fill up. A state reported earlier
    // in the test satisfies it at once, hence the count.
    bool WaitFor(stage::LinkState kind, std::size_t count = 1, std::chrono::milliseconds timeout = 8000ms) {
        return poster->RunUntil([&] { return seen.Count(kind) >= count; }, timeout);
    }
    // Starts the subscriber as the client does (id "ringcast-client"), noting everything it hands over;
    // true once the broker has its subscription.
    bool StartSubscriber(CallSubscriber& subscriber, Broker& broker) {
        BrokerSettings settings = Settings(broker.Port());
        settings.clientId = "ringcast-client";
        subscriber.Start(settings);
        // Both halves are needed: the state shows that the connection stands, the broker's log
        // that the subscription has arrived. A message sent between the two could be missed.
        return WaitFor(stage::LinkState::Connected) && broker.WaitForSubscription("ringcast-client");
    }
    // Payloads are stored as handed over, without reading them as JSON.
    SubscriberHandlers Noting() {
        return SubscriberHandlers{
            [this](std::string p) { seen.messages.push_back(p); },
            [this](const stage::LinkStatus& s) { seen.statuses.push_back(s); },
            [this](const std::string& d) { seen.debug.push_back(d); },
            [this](std::size_t n, LossReason why) { seen.losses.emplace_back(n, why); }};
    }
    // The retained message on a topic, as mosquitto_sub prints it ("topic payload").
    std::string Retained(std::uint16_t port, const std::string& topic) {
        // A new subscription gets the retained message at once. If there is none, this waits out
        // the eight seconds and returns an empty text.
        Child sub(Sub(port, topic, 1, "retained-reader"));
        return sub.Output(1);
    }

    TempDir dir;
    std::shared_ptr<TestPoster> poster;
    // Declared before publisher and so destroyed after it, because the publisher's handlers write
    // into it.
    Seen seen;
    CallPublisher publisher;
};

// Follows one publisher from connecting to a clean stop: status and discovery are read back by
// clients that come later, while the call reaches one that was already listening.
TEST_F(BrokerTest, CallGoesOutAsJsonWithStatusAndDiscoveryRetained) {
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    publisher.Start(Settings(broker.Port()), "ringcast", "Büro");
    ASSERT_TRUE(WaitFor(stage::LinkState::Connected)) << seen.All();
    // One connection gives one report, and without a reason, as nothing went wrong.
    ASSERT_EQ(seen.statuses.size(), 1u);
    EXPECT_TRUE(seen.statuses[0].reason.empty());
    // Standing by costs next to nothing.
    const auto cpu = CpuTime();
    // An idle second may cost less than a tenth of a second of CPU; a worker polling without a
    // pause would use far more.
    poster->RunFor(1000ms);
    EXPECT_LT(CpuTime() - cpu, 100ms);

    // Takes one message from all topics below the prefix. That is the retained status, delivered
    // on subscribing.
    Child sub(Sub(broker.Port(), "ringcast/#", 1, "watcher"));
    ASSERT_TRUE(broker.WaitForSubscription("watcher"));
    // Retained messages arrive on subscribing; the call is not retained, so the one line to come from
    // "ringcast/#" after the status is the call.
    Child calls(Sub(broker.Port(), "ringcast/b__ro/call", 1, "callwatcher"));
    ASSERT_TRUE(broker.WaitForSubscription("callwatcher"));
    const CallInfo call = Call("0123456789");
    publisher.Publish(call);
    // The exact text also shows that the payload is the unchanged CallJson and that nothing came
    // before it on this topic.
    EXPECT_EQ(calls.Output(1), "ringcast/b__ro/call " + CallJson(call) + "\n");
    EXPECT_EQ(sub.Output(1), "ringcast/b__ro/status online\n");

    const std::string discovery = Retained(broker.Port(), "homeassistant/event/+/config");
    const std::string topic = "homeassistant/event/ringcast_b__ro/config ";
    // rfind with position 0 tests only the beginning of the text, so this means "starts with the
    // topic"; the rest is the JSON.
    ASSERT_EQ(discovery.rfind(topic, 0), 0u) << discovery;
    const auto json = nlohmann::json::parse(discovery.substr(topic.size()));
    EXPECT_EQ(json.at("state_topic"), "ringcast/b__ro/call");
    EXPECT_EQ(json.at("unique_id"), "ringcast_b__ro");

    // A clean stop says "offline" itself (the broker sends the last will only for a connection that dies).
    const auto before = Clock::now();
    publisher.Stop();
    // Stopping has to be quick and still get its last message out, which the next check reads
    // back.
    EXPECT_LT(Clock::now() - before, 200ms);
    EXPECT_EQ(Retained(broker.Port(), "ringcast/b__ro/status"), "ringcast/b__ro/status offline\n");
    // Settings left the client id empty, so the broker assigns one. A log line with "Client
    // ringcast" would mean that the publisher had made up its own.
    EXPECT_EQ(CountIn(broker.Log(), "Client ringcast"), 0u) << "a client id was invented by us";
}

TEST_F(BrokerTest, CallEndFollowsItsCallAndHomeAssistantOnlineBringsDiscoveryBack) {
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    // Home Assistant's last "online" is retained on the broker from before: that alone sends nothing again.
    ASSERT_EQ(std::system(("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.Port()) +
                           " -q 1 -r -t homeassistant/status -m online")
                              .c_str()),
              0);
    BrokerSettings settings = Settings(broker.Port());
    settings.clientId = "ringcast-server";
    publisher.Start(settings, "ringcast", "server");
    ASSERT_TRUE(WaitFor(stage::LinkState::Connected)) << seen.All();
    ASSERT_TRUE(broker.WaitForSubscription("ringcast-server")) << broker.Log();

    Child calls(Sub(broker.Port(), "ringcast/server/call", 2, "callwatcher"));
    ASSERT_TRUE(broker.WaitForSubscription("callwatcher"));
    const CallInfo call = Call("4242");
    CallEndInfo end{"2026-12-15T08:00:09+01:00", "4711", "0301234567", "Erika", "missed", 9, "sip"};
    publisher.Publish(call);
    publisher.PublishEnd(end);
    EXPECT_EQ(calls.Output(2), "ringcast/server/call " + CallJson(call) + "\n" + "ringcast/server/call " +
                                   CallEndedJson(end) + "\n");

    // The discovery topic as a watcher sees it: the retained copy at once, then only what is sent anew.
    Child discovery(Sub(broker.Port(), "homeassistant/event/+/config", 2, "discoverywatcher"));
    ASSERT_TRUE(broker.WaitForSubscription("discoverywatcher"));
    poster->RunFor(300ms);
    {
        Child pub(Pub(broker.Port(), "homeassistant/status", "offline"));
        pub.Output(1, 3000ms);
    }
    {
        Child pub(Pub(broker.Port(), "homeassistant/status", "online"));
        pub.Output(1, 3000ms);
    }
    const std::string both = discovery.Output(2);
    const std::string topic = "homeassistant/event/ringcast_server/config ";
    const std::string one = topic + DiscoveryConfigJson("ringcast", "server", "ringcast_server") + "\n";
    EXPECT_EQ(both, one + one);
    // Sent again once: for the live "online", not for the retained one nor for "offline".
    poster->RunFor(200ms);
    EXPECT_EQ(
        std::count_if(seen.debug.begin(), seen.debug.end(),
                      [](const std::string& d) { return d.find("erneut gesendet") != std::string::npos; }),
        1);
}

// A last will is published only if the connection ends without a goodbye. SIGKILL ensures that:
// the kernel closes the socket, and no destructor or Stop runs in the child.
TEST_F(BrokerTest, LastWillSaysOfflineWhenTheServerDies) {
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    // The publisher in a child process that is killed: no goodbye, the broker notices the closed socket.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child stays in this loop until it is killed, so it does not return into the test
    // framework and run the remaining tests a second time.
    if (pid == 0) {
        auto childPoster = std::make_shared<TestPoster>();
        CallPublisher child(childPoster, {});
        child.Start(Settings(broker.Port()), "ringcast", "server");
        for (;;)
            childPoster->RunFor(1000ms);
    }
    const auto deadline = Clock::now() + 8s;
    std::string status;
    // The child connects in its own time, so the status is asked for again until it says "online"
    // or the time is up.
    while (Clock::now() < deadline && status != "ringcast/server/status online\n")
        status = Retained(broker.Port(), "ringcast/server/status");
    EXPECT_EQ(status, "ringcast/server/status online\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The broker needs a moment to notice the closed socket and publish the will.
    std::this_thread::sleep_for(200ms);
    // A client that subscribes after the event still reads "offline", so the will itself is
    // retained and replaces the "online".
    EXPECT_EQ(Retained(broker.Port(), "ringcast/server/status"), "ringcast/server/status offline\n");
}

TEST_F(BrokerTest, CallsDuringABrokerRestartArriveInOrder) {
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    BrokerSettings settings = Settings(broker.Port());
    // Long enough for the watcher below to subscribe before the publisher comes back.
    settings.firstRetry = 2500ms;
    publisher.Start(settings, "ringcast", "server");
    ASSERT_TRUE(WaitFor(stage::LinkState::Connected)) << seen.All();

    // The order matters from here on: calls are queued while the broker is down, the watcher
    // subscribes to the new broker, and only then may the publisher return. Calls are not
    // retained, so a late watcher would miss them.
    broker.Stop();
    ASSERT_TRUE(WaitFor(stage::LinkState::Lost)) << seen.All();
    EXPECT_FALSE(seen.statuses.back().reason.empty());
    const std::vector<CallInfo> calls = {Call("111"), Call("222"), Call("333")};
    for (const auto& c : calls)
        publisher.Publish(c);
    poster->RunFor(100ms);

    ASSERT_TRUE(broker.Start());
    Child sub(Sub(broker.Port(), "ringcast/server/call", 3, "watcher"));
    ASSERT_TRUE(broker.WaitForSubscription("watcher"));
    ASSERT_FALSE(seen.Has(stage::LinkState::Back))
        << "came back before the watcher listened; the test needs a longer wait";
    ASSERT_TRUE(WaitFor(stage::LinkState::Back)) << seen.All();
    // Three lines in the order of publishing; a call sent twice or out of turn would change this
    // text.
    EXPECT_EQ(sub.Output(3), "ringcast/server/call " + CallJson(calls[0]) + "\n" + "ringcast/server/call " +
                                 CallJson(calls[1]) + "\n" + "ringcast/server/call " + CallJson(calls[2]) +
                                 "\n");
    // Each change once: Connected, Lost, Back.
    ASSERT_EQ(seen.statuses.size(), 3u) << seen.All();
    EXPECT_EQ(seen.statuses[2].kind, stage::LinkState::Back);
}

// With a limit of three, 444 pushes out 111 and 555 pushes out 222: two lost to the full queue.
// 333, 444 and 555 then pass the two seconds and are lost to age, giving the second report with a
// count of three.
TEST_F(BrokerTest, LostCallsAreToldOncePerBurstWhileTheBrokerIsAway) {
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    BrokerSettings settings = Settings(broker.Port());
    settings.firstRetry = 200ms;
    settings.maxRetry = 400ms;
    // At most three waiting calls, each for at most two seconds. Set before Start, so the limits
    // hold from the first call.
    publisher.SetQueueLimits(3, 2000ms);
    publisher.Start(settings, "ringcast", "server");
    ASSERT_TRUE(WaitFor(stage::LinkState::Connected)) << seen.All();
    broker.Stop();
    ASSERT_TRUE(WaitFor(stage::LinkState::Lost)) << seen.All();

    // Five calls into a queue of three: the two oldest are pushed out, and the other three grow too old
    // while the broker stays away. Each burst is told once, after it, with its count.
    for (const char* datagram : {"111", "222", "333", "444", "555"})
        publisher.Publish(Call(datagram));
    ASSERT_TRUE(poster->RunUntil([&] { return seen.losses.size() >= 2; }, 6000ms)) << seen.All();
    // Waits longer than the quiet time that closes a burst, so a surplus third report would show
    // up in the comparison.
    poster->RunFor(LossQuietTime + 500ms);
    EXPECT_EQ(seen.losses, (Losses{{2, LossReason::QueueFull}, {3, LossReason::TooOld}})) << seen.All();

    // None of them goes out when the broker is back; the next call does.
    ASSERT_TRUE(broker.Start());
    Child sub(Sub(broker.Port(), "ringcast/server/call", 1, "watcher"));
    ASSERT_TRUE(broker.WaitForSubscription("watcher"));
    ASSERT_TRUE(WaitFor(stage::LinkState::Back)) << seen.All();
    publisher.Publish(Call("666"));
    EXPECT_EQ(sub.Output(1), "ringcast/server/call " + CallJson(Call("666")) + "\n");
    poster->RunFor(200ms);
    // The call that was delivered adds no loss report.
    EXPECT_EQ(seen.losses.size(), 2u) << seen.All();
}

// The broker refuses every attempt, but the user should hear of it once, in German, without the
// password in any text and without a flood of attempts.
TEST_F(BrokerTest, WrongPasswordIsRefusedOnceAndNotHammered) {
    ASSERT_EQ(
        std::system(
            ("mosquitto_passwd -c -b " + dir.file("passwd") + " ringcast richtig >/dev/null 2>&1").c_str()),
        0);
    Broker broker(dir, "allow_anonymous false\npassword_file " + dir.file("passwd") + "\n");
    ASSERT_TRUE(broker.Start());
    BrokerSettings settings = Settings(broker.Port());
    settings.user = "ringcast";
    settings.password = "falsch-geheim";
    publisher.Start(settings, "ringcast", "server");
    // Unreachable rather than Lost, because no connection had been made before.
    ASSERT_TRUE(WaitFor(stage::LinkState::Unreachable)) << seen.All();
    // Long enough for further attempts, so the single status below shows that repeated refusals
    // are not reported again.
    poster->RunFor(3500ms);
    ASSERT_EQ(seen.statuses.size(), 1u) << seen.All();
    const std::string reason = seen.statuses[0].reason;
    // The text depends on which refusal code the broker sends; either one tells the user what is
    // wrong.
    EXPECT_TRUE(reason.find("Passwort falsch") != std::string::npos ||
                reason.find("Nicht berechtigt") != std::string::npos)
        << reason;
    EXPECT_EQ(seen.All().find("falsch-geheim"), std::string::npos) << seen.All();
    // The programs put "MQTT: " in front of each debug line; the texts come without it.
    ASSERT_TRUE(seen.DebugHas("Verbindung zu 127.0.0.1:")) << seen.All();
    for (const auto& d : seen.debug)
        EXPECT_NE(d.rfind("MQTT", 0), 0u) << d;
    // 1 s, then 2 s: three attempts in 3.5 s, not hundreds.
    const std::size_t attempts = CountIn(broker.Log(), "Sending CONNACK");
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 3u) << broker.Log();

    settings.password = "richtig";
    // Start on a publisher that is still retrying takes over the new settings; no Stop is needed
    // in between.
    publisher.Start(settings, "ringcast", "server");
    EXPECT_TRUE(WaitFor(stage::LinkState::Connected)) << seen.All();
}

// The first broker lets anybody in, so the password "alt" goes unnoticed. The second one knows
// only "neu": the publisher loses its connection, tries again and is refused.
TEST_F(BrokerTest, PasswordChangedOnTheBrokerIsReportedAfterTheLoss) {
    ASSERT_EQ(std::system(
                  ("mosquitto_passwd -c -b " + dir.file("passwd") + " ringcast neu >/dev/null 2>&1").c_str()),
              0);
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    BrokerSettings settings = Settings(broker.Port());
    settings.user = "ringcast";
    settings.password = "alt";
    settings.firstRetry = 200ms;
    settings.maxRetry = 400ms;
    publisher.Start(settings, "ringcast", "server");
    ASSERT_TRUE(WaitFor(stage::LinkState::Connected)) << seen.All();

    broker.Stop();
    broker.SetExtra("allow_anonymous false\npassword_file " + dir.file("passwd") + "\n");
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitFor(stage::LinkState::Unreachable)) << seen.All();
    poster->RunFor(1000ms); // several more refusals, none reported again
    // Connected, Lost, then Unreachable once. The refusal is a new state with its own reason, so
    // it is told although the loss already was.
    ASSERT_EQ(seen.statuses.size(), 3u) << seen.All();
    EXPECT_EQ(seen.statuses[1].kind, stage::LinkState::Lost);
    // At least two refusals in the log prove that the retries went on while the list of statuses
    // stayed as it was.
    EXPECT_GE(CountIn(broker.Log(), "not authorised"), 2u);
}

TEST_F(BrokerTest, BracketedIpv6Address) {
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    const std::uint16_t port = broker.Port();
    broker.Stop();
    // Adds a second listener with the same port number on the IPv6 loopback address. The IPv4 one
    // stays, because Start checks that one to see whether the broker is up.
    broker.SetExtra("allow_anonymous true\nlistener " + std::to_string(port) + " ::1\n");
    ASSERT_TRUE(broker.Start());
    // The listener line appears in the log only where the system offers IPv6; elsewhere the test
    // is skipped, not failed.
    if (broker.Log().find("Opening ipv6 listen socket") == std::string::npos)
        GTEST_SKIP() << "no IPv6 on loopback here";
    BrokerSettings settings = Settings(port);
    // The brackets belong to the notation, not to the address, and have to come off before
    // connecting.
    settings.host = "[::1]";
    publisher.Start(settings, "ringcast", "server");
    EXPECT_TRUE(WaitFor(stage::LinkState::Connected)) << seen.All();
    // The log names the peer's address, which rules out that the connection came in through the
    // IPv4 listener.
    EXPECT_NE(broker.Log().find("New connection from ::1"), std::string::npos) << broker.Log();
}

// Makes throwaway certificates with the openssl program in the test's directory, valid for two
// days.
class TlsTest : public BrokerTest {
protected:
    // A self-signed certificate that can sign others, as name.crt and name.key. The key has no
    // passphrase (-nodes), so openssl does not stop to ask for one.
    bool MakeCa(const std::string& name) {
        return Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " +
                   dir.file(name + ".key") + " -out " + dir.file(name + ".crt"));
    }
    // Makes a key with a signing request, then has the CA sign it. The && stops at the first step
    // that fails, and the ca name must already have been through MakeCa.
    bool MakeServerCertificate(const std::string& ca) {
        // The client connects to an IP address, so the certificate has to carry that address as an
        // alternative name for the check to succeed. The temporary stream is closed here, before
        // openssl reads the file.
        std::ofstream(dir.file("san.ext")) << "subjectAltName=IP:127.0.0.1\n";
        return Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " +
                   dir.file("server.key") + " -out " + dir.file("server.csr")) &&
               Run("openssl x509 -req -days 2 -in " + dir.file("server.csr") + " -CA " +
                   dir.file(ca + ".crt") + " -CAkey " + dir.file(ca + ".key") + " -CAcreateserial -extfile " +
                   dir.file("san.ext") + " -out " + dir.file("server.crt"));
    }
    static bool Run(const std::string& command) {
        // True only when the command exits with 0; its output is thrown away.
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
};

// One publisher is started three times against the same broker: with a CA that did not sign the
// server's certificate, with the right one, and with a file that does not exist.
TEST_F(TlsTest, ConnectsWithTheRightCaAndReportsTheWrongOne) {
    ASSERT_TRUE(MakeCa("testca"));
    ASSERT_TRUE(MakeCa("otherca"));
    ASSERT_TRUE(MakeServerCertificate("testca"));
    Broker broker(dir, "allow_anonymous true\ncafile " + dir.file("testca.crt") + "\ncertfile " +
                           dir.file("server.crt") + "\nkeyfile " + dir.file("server.key") + "\n");
    ASSERT_TRUE(broker.Start());

    BrokerSettings settings = Settings(broker.Port());
    settings.tls = true;
    settings.caFile = dir.file("otherca.crt");
    publisher.Start(settings, "ringcast", "server");
    ASSERT_TRUE(WaitFor(stage::LinkState::Unreachable)) << seen.All();
    const std::string reason = seen.statuses.back().reason;
    EXPECT_NE(reason.find("TLS-Fehler"), std::string::npos) << reason;
    // The wording comes from the TLS library and is passed on, so the user sees the cause and not
    // just a failed connection.
    EXPECT_NE(reason.find("certificate verify failed"), std::string::npos) << reason;

    settings.caFile = dir.file("testca.crt");
    publisher.Start(settings, "ringcast", "server");
    ASSERT_TRUE(WaitFor(stage::LinkState::Connected)) << seen.All();
    // The watcher connects to the same TLS listener and needs the CA as well.
    Child sub(Sub(broker.Port(), "ringcast/server/call", 1, "watcher", {"--cafile", dir.file("testca.crt")}));
    ASSERT_TRUE(broker.WaitForSubscription("watcher"));
    publisher.Publish(Call("555"));
    EXPECT_EQ(sub.Output(1), "ringcast/server/call " + CallJson(Call("555")) + "\n");

    settings.caFile = dir.file("nichtda.crt");
    publisher.Start(settings, "ringcast", "server");
    // Asks for the second Unreachable, as the first from the wrong CA is still in the list.
    ASSERT_TRUE(WaitFor(stage::LinkState::Unreachable, 2)) << seen.All();
    // The reason must name the file, or the user could not tell which setting to correct.
    EXPECT_NE(seen.statuses.back().reason.find("nichtda.crt"), std::string::npos) << seen.All();
}

TEST_F(TlsTest, SubscriberTakesCallsOverTls) {
    ASSERT_TRUE(MakeCa("testca"));
    ASSERT_TRUE(MakeServerCertificate("testca"));
    Broker broker(dir, "allow_anonymous true\ncafile " + dir.file("testca.crt") + "\ncertfile " +
                           dir.file("server.crt") + "\nkeyfile " + dir.file("server.key") + "\n");
    ASSERT_TRUE(broker.Start());
    // Created after the broker and therefore destroyed before it.
    CallSubscriber subscriber(poster, Noting());
    BrokerSettings settings = Settings(broker.Port());
    settings.tls = true;
    settings.caFile = dir.file("testca.crt");
    settings.clientId = "ringcast-client";
    subscriber.Start(settings);
    ASSERT_TRUE(WaitFor(stage::LinkState::Connected)) << seen.All();
    ASSERT_TRUE(broker.WaitForSubscription("ringcast-client"));
    ASSERT_EQ(std::system(("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.Port()) + " --cafile " +
                           dir.file("testca.crt") + " -t ringcast/x/call -m sicher")
                              .c_str()),
              0);
    ASSERT_TRUE(poster->RunUntil([&] { return !seen.messages.empty(); })) << seen.All();
    // The payload is not JSON and arrives all the same: the subscriber passes on what it receives,
    // and judging it is left to DatagramFromJson.
    EXPECT_EQ(seen.messages, std::vector<std::string>{"sicher"});
}

TEST_F(BrokerTest, SubscriberHandsOverEachMatchingMessageInOrder) {
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    CallSubscriber subscriber(poster, Noting());
    ASSERT_TRUE(StartSubscriber(subscriber, broker)) << seen.All();

    const std::string first = CallJson(Call("777"));
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"ringcast/buero/call", first},
        {"ringcast/buero/status", "online"}, // not matched by the filter
        {"andere/buero/call", "x"},          // neither
        {"ringcast/keller/call", "kein JSON"},
    };
    for (const auto& [topic, payload] : sent) {
        Child pub(Pub(broker.Port(), topic, payload));
        pub.Output(1, 3000ms); // until it has ended
    }
    ASSERT_TRUE(poster->RunUntil([&] { return seen.messages.size() >= 2; })) << seen.All();
    poster->RunFor(200ms);
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[0], first);
    EXPECT_EQ(DatagramFromJson(seen.messages[0]), "777");
    EXPECT_EQ(seen.messages[1], "kein JSON");

    // A broker that goes and comes back: the subscription is made again.
    broker.Stop();
    ASSERT_TRUE(WaitFor(stage::LinkState::Lost)) << seen.All();
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitFor(stage::LinkState::Back)) << seen.All();
    // The log goes on from the first start: the second subscription is the one that counts.
    ASSERT_TRUE(broker.WaitForSubscription("ringcast-client", 2));
    Child pub(Pub(broker.Port(), "ringcast/x/call", "wieder da"));
    ASSERT_TRUE(poster->RunUntil([&] { return seen.messages.size() >= 3; })) << seen.All();
    EXPECT_EQ(seen.messages[2], "wieder da");

    // Nothing after the stop, even what had already been posted.
    Child late(Pub(broker.Port(), "ringcast/x/call", "zu spaet"));
    late.Output(1, 3000ms);
    std::this_thread::sleep_for(100ms);
    subscriber.Stop();
    poster->RunFor(200ms);
    EXPECT_EQ(seen.messages.size(), 3u);
}

TEST_F(BrokerTest, SubscriberKeepsAtMostAThousandWaitingAndTellsTheRestOnce) {
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    CallSubscriber subscriber(poster, Noting());
    ASSERT_TRUE(StartSubscriber(subscriber, broker)) << seen.All();

    // 1005 messages while the main thread is busy elsewhere (nothing posted runs meanwhile): a thousand wait,
    // and the five others are told in one report once the burst is over, although no message follows it.
    const std::string port = std::to_string(broker.Port());
    ASSERT_EQ(
        std::system(
            ("seq 1 1005 | mosquitto_pub -h 127.0.0.1 -p " + port + " -q 1 -t ringcast/x/call -l").c_str()),
        0);
    const auto deadline = Clock::now() + 8s;
    // Waits for 1001 entries: the thousand messages and the one loss report. It sleeps without
    // running any of them, since running them would make room and spoil the count.
    while (Clock::now() < deadline && poster->Pending() < CallSubscriber::MaxWaiting + 1)
        std::this_thread::sleep_for(20ms);
    poster->RunPending();
    ASSERT_EQ(seen.messages.size(), CallSubscriber::MaxWaiting) << seen.All();
    EXPECT_EQ(seen.messages.front(), "1");
    // The oldest thousand are kept, and 1001 to 1005 are the five turned away. A full subscriber
    // drops new messages, while the publisher's queue pushes out its old ones.
    EXPECT_EQ(seen.messages.back(), "1000");
    EXPECT_EQ(seen.losses, (Losses{{5, LossReason::TooMany}})) << seen.All();

    // Room again: the next message is taken, and nothing more is told.
    ASSERT_EQ(
        std::system(("mosquitto_pub -h 127.0.0.1 -p " + port + " -q 1 -t ringcast/x/call -m weiter").c_str()),
        0);
    ASSERT_TRUE(poster->RunUntil([&] { return seen.messages.size() == CallSubscriber::MaxWaiting + 1; }));
    EXPECT_EQ(seen.messages.back(), "weiter");
    // Past the quiet time, so a second report for the same burst would have come by now.
    poster->RunFor(LossQuietTime + 1000ms);
    EXPECT_EQ(seen.losses.size(), 1u) << seen.All();
}

TEST_F(BrokerTest, SubscriberIsNeverSentMessagesLongerThanItTakes) {
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    CallSubscriber subscriber(poster, Noting());
    ASSERT_TRUE(StartSubscriber(subscriber, broker)) << seen.All();
    // "p5" is the protocol level in the broker's log. Only MQTT 5 lets a client announce the
    // largest packet it accepts, and the broker's dropping below rests on that.
    EXPECT_NE(broker.Log().find(" as ringcast-client (p5,"), std::string::npos) << broker.Log();

    // 25 messages of 1 MiB with QoS 1, more than the 20 that a client has in flight: the broker drops each
    // instead of sending it, so the subscriber never reads one, and the call after them still comes.
    std::ofstream(dir.file("big")) << std::string(1024 * 1024, 'x');
    // Ends in a space, so the payload option can be added directly.
    const std::string pub =
        "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.Port()) + " -q 1 -t ringcast/x/call ";
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(std::system((pub + "-f " + dir.file("big")).c_str()), 0);
    ASSERT_EQ(std::system((pub + "-m klein").c_str()), 0);
    ASSERT_TRUE(poster->RunUntil([&] { return !seen.messages.empty(); })) << seen.All();
    poster->RunFor(200ms);
    // The small message is the only one to arrive, so the 25 dropped ones have not used up the
    // subscriber's share of messages in flight.
    EXPECT_EQ(seen.messages, std::vector<std::string>{"klein"});
    EXPECT_EQ(CountIn(broker.Log(), "Dropping too large outgoing PUBLISH for ringcast-client"), 25u);
    EXPECT_FALSE(seen.DebugHas("zu lang")) << seen.All(); // it never got one to look at
    EXPECT_TRUE(seen.losses.empty()) << seen.All();
}

// A broker of the kind that knows only MQTT 3.1.1: an MQTT 5 CONNECT gets 3.1.1's "unacceptable protocol
// version" and the connection ends; a 3.1.1 client is let in, its subscription granted and one message sent.
class Mqtt311OnlyBroker {
public:
    // Topic and payload together must stay short, as Serve writes the packet length into a single
    // byte, which can express at most 127.
    static constexpr const char* Topic = "ringcast/alt/call";
    // Split because the b of "ber" is a hex digit and would be drawn into the escape before it.
    static constexpr const char* Payload = "\xC3\xBC"
                                           "ber 3.1.1";

    // The socket is listening before the thread starts, so Port is valid and clients can connect
    // as soon as the constructor returns.
    Mqtt311OnlyBroker() {
        const testsupport::LoopbackListener listener = testsupport::ListenOnLoopback(0, 4);
        m_listener = listener.fd;
        m_port = listener.port;
        m_thread = std::thread([this] { Serve(); });
    }
    // The thread sees the flag within about 50 ms, the timeout of its poll. The join has to come
    // before closing the listener, which the thread still uses until then.
    ~Mqtt311OnlyBroker() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t Port() const { return m_port; }
    // The protocol level of every CONNECT, in order.
    std::vector<int> Levels() {
        // Serve adds to the list on its own thread, so the caller gets a copy made under the lock.
        std::lock_guard lock(m_mutex);
        return m_levels;
    }

private:
    // Waits without a time limit but looks at m_stop every 50 ms; false therefore means that the
    // broker is shutting down. A closed connection counts as readable, and the read that follows
    // then returns 0.
    bool Readable(int fd) {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1)
                return true;
        }
        return false;
    }
    // One packet: its first byte and its body; false when the connection ended.
    bool ReadPacket(int fd, unsigned char& type, std::string& body) {
        auto byte = [&](unsigned char& b) { return Readable(fd) && ::read(fd, &b, 1) == 1; };
        std::size_t length = 0;
        unsigned char b = 0;
        if (!byte(type))
            return false;
        // The length comes in up to four bytes, seven bits each, lowest first, and the top bit
        // says that another follows. C1 02 gives 65 + 2 * 128 = 321.
        for (int shift = 0; shift < 28; shift += 7) {
            if (!byte(b))
                return false;
            length |= static_cast<std::size_t>(b & 0x7F) << shift;
            if (!(b & 0x80))
                break;
        }
        body.assign(length, '\0');
        // A read may return part of the body, so it goes on until all of it is there. A length of
        // zero skips the loop and is a valid packet.
        for (std::size_t got = 0; got < length;) {
            if (!Readable(fd))
                return false;
            const ssize_t n = ::read(fd, body.data() + got, length - got);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    static void Send(int fd, const std::string& bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }
    // Serves one client after the other. One that is refused makes a second connection, which is
    // accepted on the next round of the loop.
    void Serve() {
        while (Readable(m_listener)) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            unsigned char type = 0;
            std::string body;
            // CONNECT: protocol name "MQTT" (2 + 4 bytes), then the level.
            if (ReadPacket(fd, type, body) && type == 0x10 && body.size() > 6) {
                // Byte 6 is the level: 5 for MQTT 5, 4 for MQTT 3.1.1. The cast keeps a value
                // above 127 from turning negative.
                const int level = static_cast<unsigned char>(body[6]);
                {
                    std::lock_guard lock(m_mutex);
                    m_levels.push_back(level);
                }
                if (level != 4) {
                    // CONNACK with return code 1. The length is given because the literal contains
                    // zero bytes and would otherwise be cut short.
                    Send(fd, std::string("\x20\x02\x00\x01", 4));
                } else {
                    Send(fd, std::string("\x20\x02\x00\x00", 4));
                    if (ReadPacket(fd, type, body) && type == 0x82 && body.size() >= 2) {
                        // SUBACK: it must repeat the packet id, the first two bytes of the
                        // SUBSCRIBE body, and ends with the granted QoS 0.
                        Send(fd, std::string("\x90\x03", 2) + body.substr(0, 2) + std::string(1, '\0'));
                        const std::string topic = Topic, payload = Payload;
                        // PUBLISH with QoS 0, which carries no packet id. The length is 2 + 17 +
                        // 11 = 30: two bytes for the topic's length, the topic, and the payload.
                        Send(fd, std::string{'\x30', static_cast<char>(2 + topic.size() + payload.size()),
                                             '\0', static_cast<char>(topic.size())} +
                                     topic + payload);
                    }
                    // Reads and discards until the client goes or the broker stops. Leaving
                    // earlier would close the connection, which the subscriber would see as a
                    // loss.
                    while (ReadPacket(fd, type, body)) {
                    }
                }
            }
            ::close(fd);
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    // Set by the test thread and read by the serving one, hence atomic.
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<int> m_levels;
    std::thread m_thread;
};

TEST_F(BrokerTest, SubscriberTalksMqtt311ToABrokerThatKnowsNothingNewer) {
    Mqtt311OnlyBroker broker;
    CallSubscriber subscriber(poster, Noting());
    subscriber.Start(Settings(broker.Port()), Mqtt311OnlyBroker::Topic);
    ASSERT_TRUE(poster->RunUntil([&] { return !seen.messages.empty(); })) << seen.All();
    EXPECT_EQ(seen.messages, std::vector<std::string>{Mqtt311OnlyBroker::Payload});
    // Exactly two connections: the refused attempt with level 5 and the accepted one with level 4.
    EXPECT_EQ(broker.Levels(), (std::vector<int>{5, 4}));
    // MQTT 5 first, 3.1.1 at once after the refusal: for the user, simply a connection.
    ASSERT_EQ(seen.statuses.size(), 1u) << seen.All();
    EXPECT_EQ(seen.statuses[0].kind, stage::LinkState::Connected);
    EXPECT_TRUE(seen.DebugHas("MQTT 3.1.1")) << seen.All();
    subscriber.Stop();
}

// The subscriber has to explain a refused login in the same words as the publisher does.
TEST_F(BrokerTest, SubscriberIsToldAWrongPasswordInGerman) {
    ASSERT_EQ(
        std::system(
            ("mosquitto_passwd -c -b " + dir.file("passwd") + " ringcast richtig >/dev/null 2>&1").c_str()),
        0);
    Broker broker(dir, "allow_anonymous false\npassword_file " + dir.file("passwd") + "\n");
    ASSERT_TRUE(broker.Start());
    CallSubscriber subscriber(poster, Noting());
    BrokerSettings settings = Settings(broker.Port());
    settings.user = "ringcast";
    settings.password = "falsch";
    subscriber.Start(settings);
    ASSERT_TRUE(WaitFor(stage::LinkState::Unreachable)) << seen.All();
    const std::string reason = seen.statuses[0].reason;
    EXPECT_TRUE(reason.find("Passwort falsch") != std::string::npos ||
                reason.find("Nicht berechtigt") != std::string::npos)
        << reason;
}

TEST_F(BrokerTest, StopReturnsAtOnceWhileTheBrokerIsUnreachable) {
    // A closed port (refused at once, then waiting to try again) and an address that never answers (the
    // connect hangs): in both the stop returns at once and nothing is reported afterwards.
    for (const char* host : {"127.0.0.1", "10.77.0.2"}) {
        // A free port with nobody listening on it, so a connection to this machine is refused
        // straight away.
        BrokerSettings settings = Settings(testsupport::FreeLoopbackPort());
        settings.host = host;
        publisher.Start(settings, "ringcast", "server");
        const auto cpu = CpuTime();
        poster->RunFor(500ms);
        EXPECT_LT(CpuTime() - cpu, 100ms) << host; // waiting, not spinning
        // Taken before Stop, so that a report made during or after stopping shows up as a
        // difference.
        const std::size_t before = seen.statuses.size() + seen.debug.size();
        const auto start = Clock::now();
        publisher.Stop();
        EXPECT_LT(Clock::now() - start, 200ms) << host;
        EXPECT_FALSE(publisher.Running());
        // Runs whatever is still queued: entries posted before the stop must not reach the
        // handlers any more.
        poster->RunFor(300ms);
        EXPECT_EQ(seen.statuses.size() + seen.debug.size(), before) << host << "\n" << seen.All();
    }
    EXPECT_EQ(seen.Count(stage::LinkState::Unreachable), 1u)
        << seen.All(); // the closed port; the other never answered
}

// Settings that no retry can mend are reported once, and no connection is started, so Running is
// false without a call to Stop.
TEST_F(BrokerTest, SettingsThatCannotWorkAreRefusedAtOnce) {
    BrokerSettings settings = Settings(1883);
    publisher.Start(settings, "ring+cast", "server");
    ASSERT_TRUE(WaitFor(stage::LinkState::Unreachable, 1, 1000ms));
    // The reason quotes the prefix it refuses; the + in it is a wildcard and not permitted in a
    // topic to publish on.
    EXPECT_NE(seen.statuses.back().reason.find("ring+cast"), std::string::npos);
    EXPECT_FALSE(publisher.Running());
    // The prefix is valid again in the next Start, so the empty host is the only cause left for
    // the second report.
    settings.host.clear();
    publisher.Start(settings, "ringcast", "server");
    ASSERT_TRUE(WaitFor(stage::LinkState::Unreachable, 2, 1000ms));
    EXPECT_FALSE(publisher.Running());
}

} // namespace
