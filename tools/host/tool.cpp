#include "tool.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "control/control_protocol.h"
#include "record_columns.h"
#include "record_view.h"
#include "runtime/control_session.h"
#include "standin/device_registry.h"
#include "standin/exchange.h"
#include "standin/ttime_hook.h"
#include "time_text.h"

namespace host_tool {
namespace {

// volatile sig_atomic_t is a type that a signal handler may write portably. Nothing here sets the
// flag back to 0, so once raised it ends the loops of poll() and replay() for good.
volatile sig_atomic_t interrupt_flag = 0;

namespace codes = hr31vnt::control;

constexpr std::size_t record_size = sizeof(HR31VNT_Data_t);

// The update time of the record being replayed: the host's clock while replaying.
ttime replay_stamp{};
// Ignores the time it is given, so whatever asks through the hook gets the record's stamp.
// replay() has to set replay_stamp before it calls the device.
ttime replay_ttime(boost::posix_time::ptime /*now*/) { return replay_stamp; }

std::string ms_text(std::chrono::steady_clock::duration d)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(1)
         << std::chrono::duration<double, std::milli>(d).count() << " ms";
    return text.str();
}

// Valid UTF-8 without control characters other than line breaks and tabs.
bool is_text(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return false;
            ++i;
            continue;
        }
        // Lead bytes 0x80 to 0xC1 get length 0 and are refused: they are continuation bytes or
        // could only start an overlong form. 0xF5 and above fall into the 3-byte case by the order
        // of the tests, so the next check has to exclude them itself. For example, 0xC3 0xA9 has
        // length 2 and passes, while 0xC3 as the last byte fails because i + 2 exceeds the size.
        const std::size_t length = c >= 0xF0 && c <= 0xF4  ? 4
                                   : c >= 0xE0             ? 3
                                   : c >= 0xC2 && c < 0xE0 ? 2
                                                           : 0;
        if (length == 0 || c > 0xF4 || i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

std::string hex_text(const unsigned char* bytes, std::size_t length)
{
    // setw applies to one output only, so it is repeated for each byte. The conversion to int
    // makes the stream print a number and not a character: bytes 1 and 160 give "01 a0".
    std::ostringstream text;
    for (std::size_t i = 0; i < length; ++i)
        text << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int{bytes[i]};
    return text.str();
}

// jsoncpp's report, "* Line 1, Column 2\n  Missing ...\n", on one line.
std::string one_line(const std::string& report)
{
    std::string line;
    std::istringstream lines(report);
    for (std::string part; std::getline(lines, part);) {
        const std::size_t begin = part.find_first_not_of("* \t");
        if (begin == std::string::npos) continue;
        line += (line.empty() ? "" : ": ") + part.substr(begin);
    }
    return line;
}

// The whole of a file; a ToolError (usage) with the system's reason when it cannot be
// read, a directory included.
std::string read_whole_file(const std::string& path, const std::string& what)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes;
    if (fd >= 0) {
        char chunk[65536];
        ssize_t got = 0;
        while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<std::size_t>(got));
        // close() may change errno, so the error of read() is saved across it. Only a last read of
        // 0, the end of the file, counts as success; an empty file gives an empty string.
        const int error = errno;
        ::close(fd);
        if (got == 0) return bytes;
        errno = error;
    }
    throw ToolError(exit_usage, "cannot read " + what + path + ": " + std::strerror(errno));
}

// An empty path selects the built-in configuration. Anything but an object is refused, since
// create_devices() sets a member under "modbus" in a copy for each unit.
Json::Value read_config(const std::string& path)
{
    const std::string text =
        path.empty() ? std::string(tools::default_plugin_config) : read_whole_file(path, "the configuration ");
    Json::Value config;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    if (!Json::parseFromStream(builder, stream, &config, &errors))
        throw ToolError(exit_usage, "the configuration " + path + " is not JSON: " + one_line(errors));
    if (!config.isObject())
        throw ToolError(exit_usage, "the configuration " + path + " is not a JSON object");
    return config;
}

}  // namespace

bool interrupted() { return interrupt_flag != 0; }
void interrupt() { interrupt_flag = 1; }

// After a successful fdopen() the stream owns fd, and fclose() in the destructor closes both. The
// destructor needs no null test, because it does not run when this constructor throws.
Results::Results(int fd) : stream_(fdopen(fd, "w"))
{
    if (stream_ == nullptr) throw std::runtime_error("cannot write standard output");
}

Results::~Results() { std::fclose(stream_); }

void Results::line(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fputc('\n', stream_);
    // A reader that went away ends the tool as Ctrl-C does.
    if (std::fflush(stream_) != 0) interrupt();
}

// The line's bus, on a link that is known once the simulated units run, if the tool starts
// them: the devices are made before that.
class Tool::LineBus : public runtime::Bus {
public:
    explicit LineBus(modbus_line::LinkSettings settings) : settings_(std::move(settings)) {}

    void connect(const modbus_line::LinkSettings& settings)
    {
        settings_ = settings;
        link_ = std::make_unique<runtime::LinkBus>(settings);
    }
    modbus_line::LinkOutcome execute(int slave, const modbus_line::ModbusRequest& request) override
    {
        if (!link_) connect(settings_);
        return link_->execute(slave, request);
    }
    const modbus_line::LinkSettings& settings() const override
    {
        return link_ ? link_->settings() : settings_;
    }
    modbus_line::LinkOutcome open(int slave) override
    {
        if (!link_) connect(settings_);
        return link_->open(slave);
    }
    std::uint64_t reconnects() const override { return link_ ? link_->reconnects() : 0; }

private:
    modbus_line::LinkSettings settings_;
    std::unique_ptr<runtime::LinkBus> link_;
};

Tool::Tool(const ToolOptions& options, Results& results, int diagnostics_fd)
    : options_(options), results_(results)
{
    // Everything the tool reads is read before anything is written or sent.
    const Json::Value config = read_config(options_.config_file);
    if (options_.command == Command::replay && !replay_.open(options_.replay_file))
        throw ToolError(exit_usage, "cannot read " + replay_.error);
    if (!options_.history_file.empty()) {
        try {
            history_.open(options_.history_file);
        } catch (const std::runtime_error& e) {
            throw ToolError(exit_usage, e.what());
        }
    }
    // The devices are made, and may refuse their configuration, before anything is started.
    if (options_.command != Command::scan) create_devices(config);
    modbus_line::LinkSettings link = options_.link;
    if (options_.command != Command::replay) connect(diagnostics_fd, link);
    scan_link_ = link;
    if (bus_ != nullptr) bus_->connect(link);
    // A device that cannot switch the RS-485 direction as asked is refused before
    // anything is sent.
    if (bus_ != nullptr && link.rs485.mode != modbus_line::Rs485::Mode::off) {
        const modbus_line::LinkOutcome opened = line_->open_bus();
        if (opened.error == modbus_line::LinkError::unsupported) throw ToolError(exit_usage, opened.message);
    }
}

// Members are destroyed in reverse order of declaration: the line with its units and bus first,
// then the simulated units, then the plug-in that provided the devices, and the history after
// that. Reordering the declarations would let the line's units outlive what they use.
Tool::~Tool() = default;

void Tool::create_devices(const Json::Value& config)
{
    const modbus_line::LinkSettings& link = options_.link;
    const std::string path =
        options_.plugin.empty() ? runtime::default_plugin_path() : options_.plugin;
    runtime::Line::Options line_options;
    line_options.name = link.describe(options_.slaves.front());
    // Rounds at the poll's interval: an offline unit's first wait starts from it.
    line_options.round_interval = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(options_.interval_s));
    // Only doc shows the document; the other commands show what the record holds, so
    // their cycles ask the device for nothing more.
    if (options_.command == Command::doc) line_options.read_document = runtime::read_document;
    line_options.on_history = [this](std::size_t, const unsigned char* data, unsigned int len) {
        history_.append(data, len);
    };
    auto bus = std::make_unique<LineBus>(link);
    bus_ = bus.get();
    line_ = std::make_unique<runtime::Line>(std::move(bus), line_options);
    try {
        plugin_ = std::make_unique<runtime::Plugin>(path);
        const QDXSPDeviceProvider& provider = plugin_->device_provider();
        unsigned int device_id = options_.device_id;
        for (const int slave : options_.slaves) {
            // The host's own key: the plug-in reads only its own and hands this on.
            Json::Value unit_config = config;
            unit_config["modbus"]["slave"] = slave;
            line_->add_unit(provider, device_id++, unit_config, options_.back_off);
        }
    } catch (const runtime::UnitError& e) {
        throw ToolError(exit_usage, e.what());
    } catch (const std::runtime_error& e) {
        throw ToolError(exit_usage, e.what());
    } catch (const std::exception& e) {
        throw ToolError(exit_usage,
                        std::string("the device refused the configuration: ") + e.what());
    }
}

void Tool::connect(int diagnostics_fd, modbus_line::LinkSettings& link)
{
    if (!options_.simulated) return;
    const std::string simulator = runtime::program_directory() + "/hr31vnt-sim";
    try {
        simulated_ = std::make_unique<SimulatedUnit>(simulator, link, options_.slaves,
                                                     options_.simulator_options, diagnostics_fd);
    } catch (const std::runtime_error& e) {
        throw ToolError(exit_link, std::string("cannot start the simulated unit: ") + e.what());
    }
    std::cerr << "hr31vnt-host: simulated unit (hr31vnt-sim pid " << simulated_->simulator_pid()
              << ", socat pid " << simulated_->socat_pid() << ") on " << simulated_->host_device()
              << '\n';
    link.transport = modbus_line::LinkSettings::Transport::rtu;
    link.device = simulated_->host_device();
}

// An error kept in history_ is raised after the command has returned, and its exit_refused then
// replaces the command's own status. No line is made for scan, so that command takes no device
// turn.
int Tool::run()
{
    // The single-unit commands call into their device from this thread, in the device's
    // turn; a line's cycles take each unit's turn themselves.
    std::optional<standin::DeviceTurn> turn;
    if (line_ && options_.command != Command::poll) turn.emplace(device());
    int status = exit_ok;
    switch (options_.command) {
    case Command::poll: status = poll(); break;
    case Command::doc: status = doc(); break;
    case Command::replay: status = replay(); break;
    case Command::scan: status = scan(); break;
    case Command::ioctl: status = ioctl(); break;
    case Command::power: status = control(runtime::power_write(options_.power_on)); break;
    case Command::setpoint: status = control(runtime::setpoint_write(options_.setpoint)); break;
    case Command::write: {
        const std::vector<std::uint16_t> values(options_.values.begin(), options_.values.end());
        status = control(runtime::register_write(options_.address, values));
        break;
    }
    }
    std::cout.flush();
    check_history();
    return status;
}

void Tool::check_history() const
{
    if (!history_.error.empty()) throw ToolError(exit_refused, history_.error);
}

Tool::Cycle Tool::cycle(std::size_t unit) { return as_cycle(line_->run_cycle(unit)); }

// The bytes are copied only when their count matches HR31VNT_Data_t, as memcpy from a shorter
// record would read past its end. Otherwise completed is false and c.record stays zeroed, even if
// the run itself completed.
Tool::Cycle Tool::as_cycle(const runtime::Cycle& run)
{
    Cycle c;
    c.run = run;
    std::cout.flush();  // the plug-in's lines of this cycle, before its result line
    c.completed = c.run.completed && c.run.record.size() == record_size;
    if (c.completed) std::memcpy(&c.record, c.run.record.data(), record_size);
    return c;
}

std::string Tool::cycle_line(long number, const Cycle& c) const
{
    std::ostringstream line;
    line << line_->slave(c.run.unit) << "  " << tools::local_time_text(std::time(nullptr)) << "  cycle " << number << "  ";
    const standin::ExchangeReport& report = c.run.report;
    const std::string retried =
        report.retries > 0 ? " (" + std::to_string(report.retries) + " retried)" : std::string();
    if (!c.completed) {
        line << "FAILED after " << ms_text(report.elapsed) << retried << ": "
             << (c.run.completed ? "the device handed over a record of the wrong size"
                                 : c.run.failure_message());
        const auto state = line_->snapshot(c.run.unit);
        if (state->offline)
            line << "; offline, asked again in " << std::fixed << std::setprecision(1)
                 << std::chrono::duration<double>(state->offline_wait).count() << " s";
        return line.str();
    }
    const modbus_line::LinkSettings& settings = line_->bus().settings();
    const modbus_line::WireBudget budget = report.budget();
    line << ms_text(report.elapsed) << retried << "  wire " << budget.characters << " B, min " << std::fixed
         << std::setprecision(1) << budget.minimum_ms(settings) << " ms ("
         << settings.character_format() << ")  " << key_values(c.record) << "  alarms: ";
    const std::vector<std::string> alarms = standing_alarms(c.record);
    if (alarms.empty()) line << "none";
    for (std::size_t i = 0; i < alarms.size(); ++i) line << (i ? " " : "") << alarms[i];
    return line.str();
}

int Tool::poll()
{
    using clock = std::chrono::steady_clock;
    int status = exit_ok;
    const auto interval = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(options_.interval_s));
    // The due time moves by whole intervals from here, so the time a round takes is not added to
    // the wait: with a 10 s interval, a 3 s round is followed by a 7 s wait.
    clock::time_point next = clock::now();
    std::vector<runtime::UnitSnapshot::State> states(line_->size(), runtime::UnitSnapshot::State::unknown);
    // n counts rounds in which at least one unit took its turn, so it advances at the foot of the
    // loop and not in this header. Without a cycle count the loop runs until interrupted.
    for (long n = 1; !interrupted() && (!options_.cycles || n <= *options_.cycles);) {
        bool any_cycled = false;
        for (std::size_t u = 0; u < line_->size() && !interrupted(); ++u) {
            const std::optional<runtime::Cycle> turn = line_->run_turn(u);
            if (!turn) continue;  // offline, and not yet due
            any_cycled = true;
            const Cycle c = as_cycle(*turn);
            results_.line(cycle_line(n, c));
            // One failed cycle decides the exit status of the whole run; later successes do not
            // clear it.
            if (!c.completed) status = exit_link;
            report_state_change(u, states[u]);
        }
        // A round in which every unit was offline is no round: wait for the first due.
        if (!any_cycled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Leaves before the wait, so the last round is not followed by an idle interval.
        if (options_.cycles && n == *options_.cycles) break;
        ++n;
        next += interval;
        // Sleeps in short steps, so Ctrl-C ends the wait at once.
        while (!interrupted() && clock::now() < next)
            std::this_thread::sleep_for(
                std::min<clock::duration>(next - clock::now(), std::chrono::milliseconds(50)));
        // Take a start at 0 s and a 10 s interval. A round ending at 25 s finds next at 10 s; 25
        // is past 20, so next becomes 25 s and the round after the coming one is due at 35 s. A
        // round ending at 15 s leaves next at 10 s, which keeps the old schedule with a due time
        // of 20 s.
        if (clock::now() > next + interval)
            next = clock::now();  // a late cycle does not bunch the next ones
    }
    return status;
}

// One line on standard error when a unit goes offline or comes back.
void Tool::report_state_change(std::size_t unit, runtime::UnitSnapshot::State& known) const
{
    const auto s = line_->snapshot(unit);
    const runtime::UnitSnapshot::State now = s->state();
    // The new state is stored whether or not a line is printed. Starting from unknown, only a move
    // to offline is reported, so a unit that answers from the start causes no notice.
    const runtime::UnitSnapshot::State before = std::exchange(known, now);
    if (now == before) return;
    const std::string who = "hr31vnt-host: unit " + std::to_string(s->slave) + " ";
    if (now == runtime::UnitSnapshot::State::offline) {
        std::cerr << who << runtime::state_name(now) << " after " << s->failed_in_a_row
                  << " failed cycles: " << s->last_failure << '\n';
    } else if (before == runtime::UnitSnapshot::State::offline) {
        std::cerr << who << runtime::state_name(now) << " again\n";
    }
}

// A failed cycle gives exit_link; an empty document, or one that cannot be parsed for pretty
// output, gives exit_refused. Those reports go to standard error, so results_ receives a document
// or nothing.
int Tool::doc()
{
    const Cycle c = cycle();
    if (!c.completed) {
        std::cerr << "hr31vnt-host: " << cycle_line(1, c) << '\n';
        return exit_link;
    }
    // The document the cycle's record gave, as the line took it.
    const std::string text = line_->snapshot(0)->document;
    if (text.empty()) {
        std::cerr << "hr31vnt-host: the device gave no document (request "
                  << codes::document_text << ")\n";
        return exit_refused;
    }
    if (!options_.pretty) {
        results_.line(text);
        return exit_ok;
    }
    Json::Value value;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream stream(text);
    if (!Json::parseFromStream(reader, stream, &value, &errors)) {
        std::cerr << "hr31vnt-host: the document is not JSON: " << errors << '\n';
        return exit_refused;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    // Without this setting jsoncpp writes characters beyond ASCII as escapes.
    writer["emitUTF8"] = true;
    results_.line(Json::writeString(writer, value));
    return exit_ok;
}

int Tool::replay()
{
    // A file torn by a full disk (before its writer cut it back) keeps its whole records.
    if (const std::size_t stray = replay_.stray_bytes(); stray != 0)
        std::cerr << "hr31vnt-host: " << options_.replay_file << " ends in " << stray
                  << (stray == 1 ? " byte" : " bytes") << " past its last whole "
                  << record_size << "-byte record, left out\n";
    if (options_.csv) results_.line(tools::csv_header());
    standin::set_ttime_hook(&replay_ttime);
    int status = exit_ok;
    std::size_t count = 0;
    // A null from next() can mean the end or a failure, so replay_.error is tested after the loop.
    // Results written before a failure stay written.
    for (const unsigned char* record = nullptr; !interrupted() && (record = replay_.next()) != nullptr;) {
        ++count;
        // The row is the record's own: the device would stamp it anew.
        if (options_.csv) {
            HR31VNT_Data_t data;
            std::memcpy(&data, record, record_size);
            results_.line(tools::csv_row(data));
            continue;
        }
        // Has to come before LoadFromCache() and read_document(), as a time the device asks for
        // through the hook during either call is taken from replay_stamp.
        std::memcpy(&replay_stamp, record + offsetof(HR31VNT_Data_t, update_time),
                    sizeof replay_stamp);
        // A refused record is skipped and the replay goes on, with exit_refused kept for the end;
        // a missing document ends it at once. CSV output reaches neither case, since it does not
        // call the device.
        if (!device().LoadFromCache(record, static_cast<int>(record_size))) {
            std::cerr << "hr31vnt-host: the device refused record " << count << '\n';
            status = exit_refused;
            continue;
        }
        const std::optional<std::string> text = runtime::read_document(device());
        if (!text) {
            std::cerr << "hr31vnt-host: the device gave no document (request "
                      << codes::document_text << ")\n";
            return exit_refused;
        }
        results_.line(*text);
    }
    standin::set_ttime_hook(nullptr);
    if (!replay_.error.empty()) throw ToolError(exit_usage, "cannot read " + replay_.error);
    const std::size_t count_in_file = replay_.records();
    std::cerr << "hr31vnt-host: " << count_in_file << (count_in_file == 1 ? " record" : " records") << " in "
              << options_.replay_file << '\n';
    return status;
}

// A result of -1 counts as a refusal only if the request started no write. Once there is a write,
// show_write() decides the exit status from its verdict and the following cycle.
int Tool::ioctl()
{
    runtime::ControlWrite request;
    request.code = options_.code;
    request.payload = options_.payload;
    request.output_cap = options_.output_cap;
    runtime::UnitAccess access = unit();
    const runtime::WriteResult r = runtime::carry_out(access, request);
    std::ostringstream line;
    line << "request " << r.code << ": result " << r.request_result << ", output "
         << r.output_length << " bytes";
    if (!r.output.empty()) {
        const std::string text(r.output.begin(), r.output.end());
        line << ": " << (is_text(text) ? text : hex_text(r.output.data(), text.size()));
    }
    // Line breaks at the end are dropped because results_.line() adds its own; breaks inside the
    // text stay.
    std::string shown = line.str();
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    results_.line(shown);
    // A request that starts no write has said all it has to say.
    if (!r.written) return r.request_result == -1 ? exit_refused : exit_ok;
    return show_write(request, r);
}

// Power, setpoint and register writes differ only in the ControlWrite that run() builds; carrying
// it out and reporting it are the same for all three.
int Tool::control(const runtime::ControlWrite& write)
{
    runtime::UnitAccess access = unit();
    return show_write(write, runtime::carry_out(access, write));
}

// The verdict line, then (once something was sent) the cycle after the write and what it
// read back; the tool's exit status for it.
int Tool::show_write(const runtime::ControlWrite& write, const runtime::WriteResult& r)
{
    results_.line(std::string(runtime::verdict_word(r.verdict)) + ": " + r.detail);
    if (!r.next_cycle) return exit_refused;
    const Cycle c = as_cycle(*r.next_cycle);
    results_.line(cycle_line(1, c));
    std::string line = "read back:";
    if (!r.read_back) {
        line += write.read_back == runtime::ControlWrite::ReadBack::registers ? " nothing: "
                                                                              : " nothing, ";
        results_.line(line + r.read_back_failure);
    } else {
        // Registers are numbered from the first address written: address 100 with readings 5 and 7
        // gives "read back: 100=5 101=7".
        for (std::size_t i = 0; i < r.registers.size(); ++i)
            line += ' ' + std::to_string(r.written->address + static_cast<int>(i)) + '=' +
                    std::to_string(r.registers[i]);
        // The reading supplies the member; its value is formatted from the record of the cycle
        // that followed the write.
        for (const runtime::MemberReading& m : r.members)
            line += ' ' + std::string(m.member->key) + '=' + member_text(*m.member, c.record);
        results_.line(line);
    }
    // The order ranks the causes: a link that is down gives exit_link even if the verdict is also
    // not confirmed. A confirmed write still ends in exit_link when the following cycle brought no
    // usable record.
    if (r.link_down()) return exit_link;
    if (r.verdict != runtime::Verdict::confirmed) return exit_refused;
    return c.completed ? exit_ok : exit_link;
}

}  // namespace host_tool
