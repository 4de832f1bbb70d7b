// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/FaultMatrix.h"
#include "tests/support/HostFixture.h"
#include "tests/support/Process.h"
#include "tests/support/Ser2netServer.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <span>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace qw735::test {
namespace {

using namespace std::chrono_literals;

// One qw735-write process. `prefix`: a command it runs under, such as
// prlimit with its limits.
struct Writer : Process {
    explicit Writer(const QList<QByteArray> &args, Stdio stdio = Stdio::Files, const QString &cwd = {},
                    const QList<QByteArray> &prefix = {})
        : Process(prefix + QList<QByteArray>{QW735_WRITE_PATH} + args, stdio, cwd)
    {
    }
};
using WriterRun = ProcessRun;

WriterRun RunWriter(const QStringList &args, const QString &cwd = {})
{
    return Writer(Args(args), Stdio::Files, cwd).Wait();
}

// The writer's options for a client with certificate `client`.
QStringList ClientTlsArgs(const std::string &client = "station1")
{
    const TestCertificates &files = TestCertificates::Shared();
    return {QStringLiteral("--tls-ca"), QString::fromStdString(files.Crt("ca")), QStringLiteral("--tls-cert"),
            QString::fromStdString(files.Crt(client)), QStringLiteral("--tls-key"), QString::fromStdString(files.Key(client))};
}

// What the command line says on stderr after each result text but "O.K.",
// by the exit status its kind of ending has; empty for the others.
QString AdviceAfter(int status)
{
    switch (status) {
    case 1:
        return QStringLiteral("check that the board is in boot mode (set its mode pin or jumper, then reset it), that it is on "
                              "this port (qw735-write --list-ports), and the TX/RX wiring (this side's TX to the board's RX); "
                              "--trace shows the bytes on the wire");
    case 2:
        return QStringLiteral("the boot mode stopped echoing the loader: check the cable and the board's power (a reset ends "
                              "the boot mode), then write again; --trace shows the last byte echoed");
    case 3:
        return QStringLiteral("the boot mode echoed a loader byte wrongly or ended the loader without 0xAA: check the cable "
                              "(noise, its length, another device on the line) and that the board takes this loader; "
                              "--trace shows the byte that differed");
    case 5:
        return QStringLiteral("the loader did not answer: check that it is the loader for this board (--loader FILE), and "
                              "give it more time to start (--loader-start MS); --trace shows where it stopped");
    case 6:
        return QStringLiteral("the loader answered with a byte it should not have: check that it is the loader for this "
                              "board (--loader FILE) and the cable; --trace shows the byte");
    default: return {};
    }
}

class CommandLineFaults : public ::testing::TestWithParam<FaultRow> {};

// Through the board's device, and (the Remote rows) through ser2net in front
// of it as rfc2217://127.0.0.1:PORT, or (RemoteTls) as rfc2217+tls:// with
// certificates on both sides: every byte value both ways (0xFF doubled on
// the network, across TLS records), the speed switched on the board's line
// before the loader hears a byte at 38400.
TEST_P(CommandLineFaults, ReportTheirMessageAndStatus)
{
    using Clock = std::chrono::steady_clock;
    const FaultRow &row = GetParam();
    FaultStage stage(row);
    std::optional<Ser2netServer> server;
    QStringList args;
    if (row.remote) {
        Ser2netServer::Options options;
        if (row.tls) {
            options.tls = TestCertificates::Shared().ServerTls();
            args = ClientTlsArgs();
        }
        const QString device = row.setup == FaultRow::Setup::ServerWithoutItsDevice ? stage.dir.filePath(QStringLiteral("unplugged")) : stage.device;
        server.emplace(device.toStdString(), options);
    }
    const QString port = server ? QString::fromStdString(server->Url()) : stage.device;
    std::optional<Clock::time_point> killedAt;
    std::thread killer;
    if (row.setup == FaultRow::Setup::ServerKilled) {
        killer = std::thread([&] {
            WaitForCounted(stage.board, row.bytesSent, std::chrono::seconds(30));
            killedAt = Clock::now();
            server->Kill();
        });
    }
    WriterRun run = RunWriter(args + row.args + QStringList{QStringLiteral("--loader"), stage.loader, port, stage.mot});
    // ser2net hangs up with the writer's offer unread, which the kernel may
    // turn into a reset that throws away the line it said; the writer then
    // says only that the server closed. The words are what this row checks,
    // so such a loss is tried again, a few times at most.
    for (int again = 0; row.setup == FaultRow::Setup::ServerWithoutItsDevice && again < 3 &&
                        run.LastLine().endsWith(QStringLiteral(": the server closed the connection"));
         ++again)
        run = RunWriter(args + row.args + QStringList{QStringLiteral("--loader"), stage.loader, port, stage.mot});
    const auto finished = Clock::now();
    if (killer.joinable())
        killer.join();

    EXPECT_EQ(run.status, row.exitStatus) << run.err.toStdString();
    stage.ExpectEnding(run.LastLine(), port);
    // What to check comes after the result, on stderr, chosen by the kind of ending.
    const QString advice = AdviceAfter(row.exitStatus);
    if (advice.isEmpty())
        EXPECT_FALSE(run.err.contains(QStringLiteral("--trace shows"))) << run.err.toStdString();
    else
        EXPECT_TRUE((u'\n' + run.err).endsWith(QStringLiteral("\nqw735-write: ") + advice + u'\n')) << run.err.toStdString();
    // A dropped connection ends the wait at once, not at the reply limit.
    EXPECT_LT((killedAt ? std::chrono::duration<double, std::milli>(finished - *killedAt).count() : 0.0), 1000);
    // The port is free again for the next write, unless another holds it or it is gone.
    EXPECT_TRUE(stage.holder || stage.lockless || stage.board.HungUp() || server || PortIsFree(stage.device));
}

INSTANTIATE_TEST_SUITE_P(Matrix, CommandLineFaults, ::testing::ValuesIn(FaultRows(FrontEnd::CommandLine)),
                         [](const auto &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Remote, CommandLineFaults, ::testing::ValuesIn(RemoteFaultRows()),
                         [](const auto &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(RemoteTls, CommandLineFaults, ::testing::ValuesIn(RemoteFaultRows(true)),
                         [](const auto &info) { return info.param.name; });

// Every way a TLS connection is refused, each with what to do: the run ends
// within seconds with status 8, and the board has not heard a byte. A plain
// server is recognised before the TLS hello goes out, a TLS server by its
// silent hang-up at the Telnet offer.
TEST(CommandLine, RefusesTlsConnectionsBeforeTheBoardHearsAByte)
{
    const TestCertificates &files = TestCertificates::Shared();
    const auto crt = [&](const char *name) { return QString::fromStdString(files.Crt(name)); };
    const auto key = [&](const char *name) { return QString::fromStdString(files.Key(name)); };
    const QString expiry = QSslCertificate::fromPath(crt("expired")).value(0).expiryDate().toUTC().toString(u"yyyy-MM-dd HH:mm 'UTC'");
    const struct {
        const char *name;
        const char *serverCert;  // nullptr: a plain RFC 2217 server
        bool tlsUrl;
        QStringList args;
        QString reason;  // {plain} and {tls} stand for the URL with either scheme
    } rows[] = {
        {"UntrustedServer", "server", true, {"--tls-ca", crt("other-ca")},
         "the server's certificate (CN=127.0.0.1) is not trusted: it is signed by CN=qw735 test CA, not the CA in --tls-ca "
             + crt("other-ca") + ". Give the CA that signed it with --tls-ca FILE"},
        {"ServerNotTrustedBySystem", "server", true, {},
         "the server's certificate (CN=127.0.0.1) is not trusted: it is signed by CN=qw735 test CA, not among this system's "
         "trusted CAs. Give the CA that signed it with --tls-ca FILE"},
        {"WrongName", "wrong-name", true, ClientTlsArgs(),
         "the server's certificate is for elsewhere.invalid, not 127.0.0.1: connect by a name it has, or give the server a "
         "certificate for 127.0.0.1"},
        {"ExpiredServerCertificate", "expired", true, ClientTlsArgs(),
         "the server's certificate (CN=127.0.0.1) expired on " + expiry + ": the server needs a new one"},
        {"NoClientCertificate", "server", true, {"--tls-ca", crt("ca")},
         "the server hung up after the TLS handshake: it wants a client certificate. Give yours with --tls-cert FILE --tls-key FILE"},
        {"ClientCertificateFromAnotherCa", "server", true, ClientTlsArgs("stranger"),
         "the server hung up after the TLS handshake: it did not admit the client certificate " + crt("stranger")
             + " (CN=station1, signed by CN=qw735 other CA). Ask its owner to admit that certificate's CA under the name in its "
               "authdir, or use a certificate it admits"},
        {"KeyNotMatching", "server", true, {"--tls-ca", crt("ca"), "--tls-cert", crt("station1"), "--tls-key", key("stranger")},
         "the key " + key("stranger") + " does not belong to the certificate " + crt("station1")
             + ": give the key made with that certificate"},
        {"TlsToPlainPort", nullptr, true, ClientTlsArgs(),
         "the server speaks plain RFC 2217, not TLS; nothing was sent. Write {plain} to use it without TLS, or give the server "
         "a TLS accepter"},
        {"PlainToTlsPort", "server", false, {},
         "the server hung up without a word at the first bytes, as a TLS port does: write {tls}"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const FaultStage stage(FaultRowNamed("Healthy"));
        Ser2netServer::Options options;
        if (row.serverCert)
            options.tls = files.ServerTls(row.serverCert);
        const Ser2netServer server(stage.device.toStdString(), options);
        const QString address = QString::fromStdString(server.Url()).section(QStringLiteral("://"), 1);
        const QString plain = QStringLiteral("rfc2217://") + address, tls = QStringLiteral("rfc2217+tls://") + address;
        const QString url = row.tlsUrl ? tls : plain;

        const auto start = std::chrono::steady_clock::now();
        const WriterRun run = RunWriter(row.args + QStringList{QStringLiteral("-q"), QStringLiteral("--loader"), stage.loader, url, stage.mot});
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
        EXPECT_EQ(run.status, 8) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), ("Cannot open " + url + ": " + QString(row.reason).replace(QStringLiteral("{plain}"), plain).replace(QStringLiteral("{tls}"), tls) + u'\n').toStdString());
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(stage.board.Received().empty());
    }
}

// The loader is as long as the image: the two stages still show apart,
// after the round trip the handshake measured.
TEST(CommandLine, ShowsProgressAsPlainLinesWhenNotOnATerminal)
{
    const FaultStage stage(FaultRowNamed("Healthy"));
    WriteFile(stage.dir, QStringLiteral("tqw735.bin"), TestLoader(192));
    const WriterRun run = RunWriter({QStringLiteral("--loader"), stage.loader, stage.device, stage.mot});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, QStringLiteral("O.K.\n"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^round trip \\d+\\.\\d ms\nloader   0%\n")).match(run.err).hasMatch()) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("loader 100%\n"))) << run.err.toStdString();
    // Nothing after it: a pseudo-terminal has no latency timer to complain of.
    EXPECT_TRUE(run.err.endsWith(QStringLiteral("image  100%\n"))) << run.err.toStdString();
    EXPECT_EQ(stage.board.LastWrite().image.size(), 192u);
}

// Digests of MatrixProgram and of TestLoader(40), from sha256sum.
constexpr const char *MatrixProgramSha256 = "cf2063958f696e66e4a46ec40e48219f81da895adefec90388f1cc990abd351e";
constexpr const char *MatrixLoaderSha256 = "f2ea1e82071fc87d76a53021d0098465415616636dfbdb244ea86b02c5a2ef6d";

std::vector<QJsonObject> ReadRecords(const QString &path)
{
    std::vector<QJsonObject> records;
    for (const QByteArray &line : ReadFile(path).split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument record = QJsonDocument::fromJson(line);
        EXPECT_TRUE(record.isObject()) << line.toStdString();
        records.push_back(record.object());
    }
    return records;
}

// One side of a wire trace, read back: every byte by direction, and each
// line as "step direction bytes" without the time and the port.
struct TraceSide {
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> taken;  // received or dropped
    QStringList lines;
    std::optional<double> roundTripMs;  // from its note
};

// Reads the lines of `path` that belong to `port` (all of them when empty).
TraceSide ReadTrace(const QString &path, const QString &port = {})
{
    static const QStringList directions = {QStringLiteral("sent"), QStringLiteral("recv"), QStringLiteral("drop"), QStringLiteral("line"),
                                           QStringLiteral("note")};
    TraceSide side;
    for (const QByteArray &raw : ReadFile(path).split('\n')) {
        QStringList fields = QString::fromLatin1(raw).split(u' ', Qt::SkipEmptyParts);
        if (fields.isEmpty() || (!port.isEmpty() && fields.value(1) != port))
            continue;
        fields.remove(0, port.isEmpty() ? 1 : 2);  // the time, and the port
        const qsizetype direction = std::find_if(fields.begin(), fields.end(), [](const QString &f) { return directions.contains(f); }) - fields.begin();
        EXPECT_LT(direction, fields.size()) << raw.toStdString();
        side.lines << fields.join(u' ');
        if (fields[direction] == u"note" && fields.mid(direction + 1, 2).join(u' ') == u"round trip")
            side.roundTripMs = fields.value(direction + 3).toDouble();
        if (fields[direction] == u"line" || fields[direction] == u"note")
            continue;
        std::vector<std::uint8_t> &bytes = fields[direction] == u"sent" ? side.sent : side.taken;
        for (const QString &hex : fields.mid(direction + 1))
            bytes.push_back(static_cast<std::uint8_t>(hex.toUInt(nullptr, 16)));
    }
    return side;
}

// Seven boards at once, both ends of each wire traced, written once for the
// cases below: five local ones, then one through plain RFC 2217 and one
// through TLS. The host's trace names each board's port; each board writes
// its own, complete once the board has stopped.
class SeveralBoardsAtOnce : public ::testing::Test {
protected:
    struct Gang {
        Gang()
        {
            for (const char *name : {"Healthy", "NoMiddleBlockRequest", "WrongEcho", "HangUpDuringImage", "Healthy", "Healthy", "Healthy"}) {
                boardTraces.emplace_back(std::fopen(QFile::encodeName(BoardTrace(stages.size())).constData(), "w"), std::fclose);
                FaultRow row = FaultRowNamed(name);
                row.script = [script = row.script, trace = boardTraces.back().get()](sim::BoardScript &s) {
                    script(s);
                    s.trace = trace;
                };
                ports << stages.emplace_back(row).device;
            }
            plain.emplace(stages[5].device.toStdString());
            tls.emplace(stages[6].device.toStdString(), Ser2netServer::Options{.tls = TestCertificates::Shared().ServerTls()});
            ports[5] = QString::fromStdString(plain->Url());
            ports[6] = QString::fromStdString(tls->Url());
            // Every board writes the first stage's files; the others hold the same.
            run = RunWriter(ClientTlsArgs() + QStringList{QStringLiteral("--report"), report, QStringLiteral("--trace=") + hostTrace,
                                                          QStringLiteral("--loader"), stages[0].loader} + ports + QStringList{stages[0].mot});
            std::this_thread::sleep_for(100ms);  // for stragglers
            for (std::size_t i = 0; i < stages.size(); ++i) {
                if (!stages[i].board.HungUp()) {
                    stages[i].board.Stop();  // its thread writes the trace until then
                    boardTraces[i].reset();
                }
            }
        }
        QString BoardTrace(std::size_t board) const { return dir.filePath(QStringLiteral("board%1.trace").arg(board)); }

        QTemporaryDir dir;
        const QString report = dir.filePath(QStringLiteral("r.jsonl"));
        const QString hostTrace = dir.filePath(QStringLiteral("host.trace"));
        std::vector<std::unique_ptr<std::FILE, int (*)(std::FILE *)>> boardTraces;
        std::deque<FaultStage> stages;
        QStringList ports;  // as given: the device, or the server's URL
        std::optional<Ser2netServer> plain, tls;
        WriterRun run;
    };
    static void SetUpTestSuite() { gang = new Gang; }
    static void TearDownTestSuite() { delete gang; }
    static inline Gang *gang = nullptr;
    const std::deque<FaultStage> &stages = gang->stages;
    const QStringList &ports = gang->ports;
    const WriterRun &run = gang->run;
};

// A line each in the order given, the summary, and the first failing
// board's status (not that of the first to fail).
TEST_F(SeveralBoardsAtOnce, PrintALineEachInOrderAndTheFirstFailingBoardsStatus)
{
    EXPECT_EQ(run.status, 5) << run.err.toStdString();
    QString out;
    for (std::size_t i = 0; i < stages.size(); ++i)
        out += ports[i] + QStringLiteral(": ") + ExpectedMessage(stages[i].row, ports[i], stages[0].mot, stages[0].loader) + u'\n';
    EXPECT_EQ(run.out, out + QStringLiteral("4 of 7 boards O.K.\n"));
}

// What to check, once for each kind of ending that has advice, naming the
// boards that ended so, after everything else on stderr.
TEST_F(SeveralBoardsAtOnce, SayWhatToCheckOncePerKindOfEnding)
{
    EXPECT_TRUE(run.err.endsWith(QStringLiteral("qw735-write: Time Out S File Err on %1: %2\n"
                                                "qw735-write: Farm Err on %3: %4\n")
                                     .arg(ports[1], AdviceAfter(5), ports[2], AdviceAfter(3))))
        << run.err.toStdString();
}

// Progress and ends on stderr, the ends as they came: the silent block
// request costs its own board 3 s, and no other. No board waits on another.
TEST_F(SeveralBoardsAtOnce, ShowProgressAndEndsAsTheyCome)
{
    const QStringList err = run.err.split(u'\n');
    const auto at = [&](int board, const char *what) {
        return std::find_if(err.begin(), err.end(), [&](const QString &line) {
                   return line.startsWith(ports[board] + u' ') && line.simplified().contains(QLatin1String(what));
               }) - err.begin();
    };
    EXPECT_LT(at(0, "image 100%"), err.size()) << run.err.toStdString();
    EXPECT_LT(at(0, "round trip"), at(0, "loader")) << run.err.toStdString();
    EXPECT_GT(at(1, "ended:"), at(0, "ended:"));
    EXPECT_GT(at(1, "ended:"), at(4, "ended:"));
}

// A record each that matches what its board saw and what went over its wire,
// saying whether its board was remote and, over TLS, which server
// certificate it went through (as openssl prints it).
TEST_F(SeveralBoardsAtOnce, RecordEachBoard)
{
    const std::vector<QJsonObject> records = ReadRecords(gang->report);
    ASSERT_EQ(records.size(), 7u);
    const sim::WriteRecord healthy = stages[0].board.LastWrite();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString fingerprint = RunProcess({QStringLiteral("openssl"), QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                                            QStringLiteral("-sha256"), QStringLiteral("-in"), QString::fromStdString(TestCertificates::Shared().Crt("server"))})
                                    .out.section(u'=', 1).trimmed().remove(u':').toLower();
    ASSERT_EQ(fingerprint.size(), 64);
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const FaultStage &stage = stages[i];
        SCOPED_TRACE(ports[i].toStdString());
        const TraceSide host = ReadTrace(gang->hostTrace, ports[i]);
        const auto record = std::find_if(records.begin(), records.end(), [&](const QJsonObject &r) { return r[u"port"] == ports[i]; });
        ASSERT_NE(record, records.end());
        const QDateTime start = QDateTime::fromString((*record)[u"start"].toString(), Qt::ISODateWithMs);
        EXPECT_EQ(start.timeSpec(), Qt::UTC);
        EXPECT_LT(start.secsTo(now), 60);
        EXPECT_EQ((*record)[u"device"].toString(), ports[i]);
        EXPECT_EQ((*record)[u"remote"].toBool(), i >= 5);
        EXPECT_EQ((*record)[u"server_cert_sha256"].toString(), i == 6 ? fingerprint : QString());
        EXPECT_EQ(record->contains(u"server_cert_sha256"), i == 6);
        EXPECT_EQ((*record)[u"file"].toString(), stages[0].mot);
        EXPECT_EQ((*record)[u"file_sha256"].toString(), QLatin1String(MatrixProgramSha256));
        EXPECT_EQ((*record)[u"loader_sha256"].toString(), QLatin1String(MatrixLoaderSha256));
        EXPECT_EQ((*record)[u"transfer_size"].toInt(), static_cast<int>(healthy.imageSize));
        EXPECT_EQ((*record)[u"checksum"].toInt(), healthy.checksum);
        stage.ExpectEnding((*record)[u"message"].toString(), ports[i]);
        EXPECT_EQ((*record)[u"exit_status"].toInt(), stage.row.exitStatus);
        EXPECT_GT((*record)[u"duration_s"].toDouble(), 0);
        EXPECT_EQ((*record)[u"bytes_sent"].toInteger(), static_cast<qint64>(host.sent.size()));
        EXPECT_EQ((*record)[u"bytes_received"].toInteger(), static_cast<qint64>(host.taken.size()));
        ASSERT_TRUE(host.roundTripMs);
        EXPECT_EQ((*record)[u"round_trip_ms"].toDouble(), *host.roundTripMs);
    }
}

// Traces that show exactly what went over each wire, at both ends.
TEST_F(SeveralBoardsAtOnce, TraceExactlyWhatWentOverEachWire)
{
    for (std::size_t i = 0; i < stages.size(); ++i) {
        SCOPED_TRACE(ports[i].toStdString());
        const TraceSide host = ReadTrace(gang->hostTrace, ports[i]);
        const std::vector<std::uint8_t> received = stages[i].board.ReceivedValues();
        if (stages[i].board.HungUp()) {  // the host may have sent more before it noticed
            ASSERT_GE(host.sent.size(), received.size());
            EXPECT_TRUE(std::equal(received.begin(), received.end(), host.sent.begin()));
            continue;
        }
        EXPECT_EQ(host.sent, received);
        const TraceSide board = ReadTrace(gang->BoardTrace(i));
        EXPECT_EQ(board.taken, host.sent);
        EXPECT_EQ(board.sent, host.taken);
    }
    // Where the wrong echo came, on both sides.
    EXPECT_TRUE(ReadFile(gang->hostTrace).contains((stages[2].device + QStringLiteral(" loader 9    recv 13\n")).toLatin1()));
    EXPECT_TRUE(ReadTrace(gang->BoardTrace(2)).lines.contains(QStringLiteral("loader 9 sent 13")));
}

// Ctrl-C in the middle: every board stops, every port is closed, each
// board's state is shown and recorded, and the run ends by the signal as a
// single write does.
TEST(CommandLine, InterruptStopsEveryBoard)
{
    QTemporaryDir dir;
    std::deque<sim::TargetSim> boards;
    QStringList args = {QStringLiteral("--quiet"), QStringLiteral("--loader"), WriteFile(dir, QStringLiteral("l.bin"), TestLoader(4000)),
                        QStringLiteral("--report"), dir.filePath(QStringLiteral("r.jsonl"))};
    QStringList ports;
    for (int i = 0; i < 3; ++i)
        ports << QString::fromStdString(boards.emplace_back(Script([](auto &s) { s.modelWireTime = s.lightWireTime = true; })).SlavePath());
    args << ports << WriteFile(dir, QStringLiteral("p.mot"), MatrixProgram);

    Writer writer(Args(args));
    for (const sim::TargetSim &board : boards)
        ASSERT_TRUE(board.WaitForReceived(20, 20s));
    ::kill(writer.Pid(), SIGINT);
    const WriterRun run = writer.Wait();
    EXPECT_EQ(run.signal, SIGINT) << "exit status " << run.status;

    const QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << run.out.toStdString();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].startsWith(ports[i] + QStringLiteral(": ended by SIGINT at loader byte "))) << lines[i].toStdString();
        EXPECT_TRUE(lines[i].endsWith(QStringLiteral("; the board is not fully written"))) << lines[i].toStdString();
        EXPECT_TRUE(PortIsFree(ports[i]));
    }
    EXPECT_EQ(lines[3], QStringLiteral("0 of 3 boards O.K."));
    const std::vector<QJsonObject> records = ReadRecords(dir.filePath(QStringLiteral("r.jsonl")));
    ASSERT_EQ(records.size(), 3u);
    for (const QJsonObject &record : records) {
        EXPECT_EQ(record[u"exit_status"].toInt(), 128 + SIGINT);
        EXPECT_TRUE(lines.contains(record[u"port"].toString() + QStringLiteral(": ") + record[u"message"].toString()));
    }
}

// 0x00..0x0F at 0, two of them given again with another value, and eight
// bytes from 0x1FFFC of which the last four lie past the program area.
const QByteArray OverlapsAndOverflow = "S1130000000102030405060708090A0B0C0D0E0F74\n"
                                       "S10500000909E8\n"
                                       "S20C01FFFC112233445566778893\nS9030000FC\n";

// --info as text and as JSON, without opening a port; then a write of the
// same file whose record, on stdout with --report -, carries the same image
// SHA-256 and file SHA-256 (sha256sum's), so that the two can be matched.
TEST(CommandLine, SummarisesAnImageThatARecordMatches)
{
    FaultRow healthy = FaultRowNamed("Healthy");
    healthy.program = OverlapsAndOverflow;
    const FaultStage stage(healthy);
    const WriterRun run = RunWriter({QStringLiteral("--info"), stage.mot});
    // What the board would get is the first 131136 bytes (2049 blocks) of the
    // image: 0x09 0x09 0x02..0x0F, 0xFF up to 0x1FFFC, 0x11 0x22 0x33 0x44,
    // 0xFF to the end. Its checksum byte (the ones' complement of the byte
    // sum) and its sha256sum, worked out apart from the writer:
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, QStringLiteral("format                  S-record\n"
                                      "records                 4, 3 with data\n"
                                      "loaded                  20 bytes: 0x00000-0x0000F, 0x1FFFC-0x1FFFF\n"
                                      "outside the area        4 bytes dropped: 0x20000-0x20003\n"
                                      "overlaps                2 bytes given again with another value (the later is sent)\n"
                                      "highest loaded address  0x1FFFF\n"
                                      "transfer size           131136 bytes, 2049 blocks of 64\n"
                                      "checksum byte           0xF8\n"
                                      "image SHA-256           6570a233dab023479b88cd3575361a9813c1bafdbb2d0cfea365056c72807f27\n"));
    EXPECT_TRUE(stage.board.Received().empty());

    const QString fileSha256 = RunProcess({QStringLiteral("sha256sum"), stage.mot}).out.section(u' ', 0, 0);
    const WriterRun json = RunWriter({QStringLiteral("--info"), QStringLiteral("--json"), stage.mot});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out.toStdString(),
              QStringLiteral(R"({"blocks":2049,"checksum":248,"data_records":3,"detail":null,"dropped":[[131072,131075]],"dropped_bytes":4,)"
                             R"("dropped_more":false,"file":"%1","file_sha256":"%2","format":"S-record","highest_address":131071,)"
                             R"("image_sha256":"6570a233dab023479b88cd3575361a9813c1bafdbb2d0cfea365056c72807f27",)"
                             R"("loaded":[[0,15],[131068,131071]],"loaded_bytes":20,"overwritten_bytes":2,"records":4,"sections":null,"transfer_size":131136})"
                             "\n")
                  .arg(stage.mot, fileSha256)
                  .toStdString());

    // stdout holds the record alone; the message goes to stderr, after the warnings.
    const WriterRun write = RunWriter({QStringLiteral("--quiet"), QStringLiteral("--report"), QStringLiteral("-"), QStringLiteral("--loader"),
                                       stage.loader, stage.device, stage.mot});
    EXPECT_EQ(write.status, 0);
    EXPECT_TRUE(write.err.endsWith(QStringLiteral(" the later ones are written\nO.K.\n"))) << write.err.toStdString();
    ASSERT_EQ(write.out.count(u'\n'), 1) << write.out.toStdString();
    const QJsonObject record = QJsonDocument::fromJson(write.out.toUtf8()).object();
    EXPECT_EQ(record[u"message"].toString(), QStringLiteral("O.K."));
    EXPECT_EQ(record[u"image_sha256"].toString(), QStringLiteral("6570a233dab023479b88cd3575361a9813c1bafdbb2d0cfea365056c72807f27"));
    EXPECT_EQ(record[u"file_sha256"].toString(), fileSha256);
    EXPECT_TRUE(stage.board.LastWrite().completed);

    // An ELF file says how many of its sections were written; one block is one.
    const QByteArray elf = Elf32({{1, 84, 0, 16, 16}}, QByteArray(16, 'x'),
                                 {{ElfProgbits, ElfAllocated, 84, 16}, {ElfNobits, ElfAllocated, 100, 4}, {ElfProgbits, 0, 84, 16}});
    const WriterRun elfRun = RunWriter({QStringLiteral("--info"), WriteFile(stage.dir, QStringLiteral("p.elf"), elf)});
    EXPECT_TRUE(elfRun.out.contains(QStringLiteral("segments                1 loadable, 1 with bytes in the file\n"
                                                   "sections                1 written\n")))
        << elfRun.out.toStdString();
    EXPECT_TRUE(elfRun.out.contains(QStringLiteral("transfer size           64 bytes, 1 block of 64\n"))) << elfRun.out.toStdString();
}

// How a program file is read, and what qw735-write says on stderr besides
// the message: data that does not reach the board, and what to do about a
// file it refuses. Each row is one write to a healthy board.
TEST(CommandLine, SaysWhatOfTheFileTheBoardDoesNotGet)
{
    const struct {
        const char *name;
        QStringList options;
        QByteArray program;
        int status;
        const char *err;  // stderr; {mot} is the file, {loader} the loader, {dir} their folder
        std::uint64_t dropped;
        const char *format = "S-record";  // as the record names it
        bool loaderAsProgram = false;     // the loader given as the program file
    } rows[] = {
        {"NoDataRecords", {}, "S00600004844521B\nS9030000FC\n", 0,
         "qw735-write: {mot} has no data records (S1, S2, S3): the board gets an erased image (all 0xFF)\n", 0},
        {"DroppedAndOverwritten", {}, OverlapsAndOverflow, 0,
         "qw735-write: 4 bytes of {mot} lie past the 128 KiB program area and are not written: 0x20000-0x20003\n"
         "qw735-write: 2 bytes of {mot} are given twice with different values; the later ones are written\n", 4},
        {"WrongChecksum", {}, "S1130000000102030405060708090A0B0C0D0E0F75\n", 7,
         "qw735-write: --ignore-checksums writes a hand-patched file as it stands\n", 0},
        {"WrongChecksumIgnored", {"--ignore-checksums"}, "S1130000000102030405060708090A0B0C0D0E0F75\n", 0, "", 0},
        // Written all the same, with a word on what the file holds.
        {"CountRecordDoesNotMatch", {}, "S1130000000102030405060708090A0B0C0D0E0F74\nS5030002FA\n", 0,
         "qw735-write: {mot}, line 2: the count record says 2 data records, but 1 come before it\n", 0},
        {"TextAfterTheEndOfIntelHex", {}, ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n:00000001FF\n", 0,
         "qw735-write: {mot}: 1 line after the end-of-file record of line 2 is ignored\n", 0, "Intel HEX"},
        {"ElfWithoutSectionHeaders", {}, Elf32({{1, 84, 0, 16, 16}}, QByteArray(16, 'x')), 0,
         "qw735-write: {mot}: it has no section headers: its loadable segments are written as they stand in the file, less the ELF "
         "header and the program header table\n", 0, "ELF"},
        {"Binary", {}, QByteArray("\x7F\x45\x4C", 3), 7, "qw735-write: a raw binary file is written with --binary-at ADDRESS\n", 0},
        // Files a raw address would only write as garbage.
        {"Utf16WithoutMark", {}, QByteArray("S\0001\0001\0003\0000\0000\0000\0000\000", 16), 7,
         "qw735-write: {mot} looks like S-record text in UTF-16 without a byte-order mark; convert it, then write the result: "
         "iconv -f UTF-16LE -t ASCII {mot} > {dir}/program-ascii.mot\n", 0},
        {"LoaderGivenAsProgram", {}, MatrixProgram, 7,
         "qw735-write: {loader} is the loader, not a program: the program file (S-record, Intel HEX or ELF) comes last, "
         "and the loader goes with --loader FILE\n", 0, "S-record", true},
        {"BinaryAtAnAddress", {"--binary-at", "0x1FFFE"}, QByteArray("\x7F\x45\x4C", 3), 0,
         "qw735-write: 1 byte of {mot} lies past the 128 KiB program area and is not written: 0x20000\n", 1, "binary"},
        {"EmptyBinary", {"--binary-at", "4096"}, QByteArray(), 0,
         "qw735-write: {mot} is empty: the board gets an erased image (all 0xFF)\n", 0, "binary"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QString err = QString::fromLatin1(row.err);
        FaultRow healthy = FaultRowNamed("Healthy");
        healthy.program = row.program;
        const FaultStage stage(healthy);
        const QString report = stage.dir.filePath(QStringLiteral("r.jsonl"));
        const WriterRun run = RunWriter(QStringList{QStringLiteral("--quiet"), QStringLiteral("--report"), report, QStringLiteral("--loader"),
                                                    stage.loader} + row.options + QStringList{stage.device, row.loaderAsProgram ? stage.loader : stage.mot});
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.err.toStdString(), err.replace(QStringLiteral("{mot}"), stage.mot)
                                             .replace(QStringLiteral("{loader}"), stage.loader)
                                             .replace(QStringLiteral("{dir}"), stage.dir.path())
                                             .toStdString());
        if (row.status != 0) {
            EXPECT_TRUE(stage.board.Received().empty());
            continue;
        }
        const std::vector<QJsonObject> records = ReadRecords(report);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0][u"format"].toString(), QString::fromLatin1(row.format));
        EXPECT_EQ(records[0][u"dropped_bytes"].toInteger(), static_cast<qint64>(row.dropped));
    }
}

// The reader tells UTF-16 text without a byte-order mark from a pipe as
// from a file, but the iconv line converts a file into another beside it:
// a pipe's text is gone once read, so its advice stays the raw binary's.
TEST(CommandLine, OffersNoConversionOfTextFromAPipe)
{
    QTemporaryDir dir;
    const QString text = WriteFile(dir, QStringLiteral("u16.mot"), QByteArray("S\0001\0001\0003\0000\0000\0000\0000\000", 16));
    const WriterRun run = Writer(Args({text}), Stdio::Files, {}, {"sh", "-c", "cat \"$1\" | \"$0\" --info /dev/stdin"}).Wait();
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.out.toStdString(), "/dev/stdin is not an S-record, Intel HEX or ELF file\n");
    EXPECT_EQ(run.err.toStdString(), "qw735-write: a raw binary file is written with --binary-at ADDRESS\n");
}

// Each row: arguments that name no write, and all that stderr says. Every
// mistake in the command line is named, with a pointer to --help instead of
// the whole usage; a file named in it that cannot be used is named alone.
// Arguments in the wrong order are told before any port opens, with what was
// probably meant. They run in a folder that holds p.mot, the loader
// tqw735.bin and notes.txt.
TEST(CommandLine, RefusesBadUsage)
{
    QTemporaryDir dir;
    WriteFile(dir, QStringLiteral("p.mot"), MatrixProgram);
    WriteFile(dir, QStringLiteral("tqw735.bin"), TestLoader(MatrixLoaderSize));
    WriteFile(dir, QStringLiteral("notes.txt"), "notes\n");
    const QString help = QStringLiteral("\nTry 'qw735-write --help' for more information.\n");
    const std::pair<QStringList, QString> rows[] = {
        {{}, "qw735-write: give the PORT, then the program FILE to write into its board (PORT FILE)" + help},
        {{"COM1"}, "qw735-write: COM1 is a port; the program file to write comes after it (COM1 FILE)" + help},
        {{"p.mot"}, "qw735-write: no port to write p.mot through: the port comes first (PORT p.mot)" + help},
        {{"--info"}, "qw735-write: --info needs the program FILE to summarise" + help},
        {{"--info", "COM1", "p.mot"}, "qw735-write: --info summarises one FILE and opens no port: leave out COM1" + help},
        {{"--list-ports", "x"}, "qw735-write: --list-ports takes no PORT or FILE: leave out x" + help},
        {{"--info", "--list-ports"}, "qw735-write: --info and --list-ports do not go together" + help},
        {{"--json"}, "qw735-write: --json goes only with --info or --list-ports" + help},
        {{"--json", "COM1", "p.mot"}, "qw735-write: --json goes only with --info or --list-ports" + help},
        {{"--loader=", "COM1", "p.mot"}, "qw735-write: empty value after '--loader'" + help},
        {{"--loader", "a.bin", "--loader", "b.bin", "COM1", "p.mot"}, "qw735-write: --loader is given twice" + help},
        {{"--trace=", "COM1", "p.mot"}, "qw735-write: empty value after '--trace='" + help},
        {{"--trace", "--trace=t.txt", "COM1", "p.mot"}, "qw735-write: --trace is given twice" + help},
        // The options of a write, with --info and --list-ports.
        {{"--info", "--trace", "p.mot"}, "qw735-write: --trace does not go with --info" + help},
        {{"--info", "--loader", "tqw735.bin", "p.mot"}, "qw735-write: --loader does not go with --info" + help},
        {{"--info", "--loader-start", "100", "p.mot"}, "qw735-write: --loader-start does not go with --info" + help},
        {{"--info", "--report", "r.jsonl", "p.mot"}, "qw735-write: --report does not go with --info" + help},
        {{"--info", "--tls-ca", "ca.crt", "p.mot"}, "qw735-write: --tls-ca does not go with --info" + help},
        {{"--list-ports", "--ignore-checksums"}, "qw735-write: --ignore-checksums does not go with --list-ports" + help},
        {{"--qiuet", "COM1", "p.mot"}, "qw735-write: unknown option '--qiuet'" + help},
        {{"--loder", "l.bin", "COM1", "p.mot"}, "qw735-write: unknown option '--loder'" + help},
        {{"-x", "COM1", "p.mot"}, "qw735-write: unknown option '-x'" + help},
        {{"--loader", "--quiet", "COM1", "p.mot"}, "qw735-write: missing value after '--loader'" + help},
        {{"--report", "--quiet", "COM1", "p.mot"}, "qw735-write: missing value after '--report'" + help},
        {{"COM1", "p.mot", "--loader-start"}, "qw735-write: missing value after '--loader-start'" + help},
        {{"--loader-start", "3001", "COM1", "p.mot"},
         "qw735-write: --loader-start takes a time in milliseconds from 0 to 3000, not '3001'" + help},
        {{"--loader-start", "soon", "COM1", "p.mot"},
         "qw735-write: --loader-start takes a time in milliseconds from 0 to 3000, not 'soon'" + help},
        {{"--loader-start", "-5", "COM1", "p.mot"},
         "qw735-write: --loader-start takes a time in milliseconds from 0 to 3000, not '-5'" + help},
        // An address as typed, and why it is none.
        {{"--binary-at", "-1", "COM1", "p.bin"},
         "qw735-write: --binary-at takes an address, decimal or 0x-hex, up to 0xFFFFFFFF, not '-1': it is negative" + help},
        {{"--binary-at", "-0x10", "COM1", "p.bin"},
         "qw735-write: --binary-at takes an address, decimal or 0x-hex, up to 0xFFFFFFFF, not '-0x10': it is negative" + help},
        {{"--wait-for-board", "0", "COM1", "p.mot"},
         "qw735-write: --wait-for-board takes a time in seconds from 1 to 3600, not '0'" + help},
        {{"--wait-for-board", "1.5", "COM1", "p.mot"},
         "qw735-write: --wait-for-board takes a time in seconds from 1 to 3600, not '1.5'" + help},
        {{"COM1", "p.mot", "--wait-for-board"}, "qw735-write: missing value after '--wait-for-board'" + help},
        {{"--info", "--wait-for-board", "5", "p.mot"}, "qw735-write: --wait-for-board does not go with --info" + help},
        // Sequences for the modem lines, by what is wrong with them.
        {{"--boot-entry", "D1R0,X1", "COM1", "p.mot"},
         "qw735-write: --boot-entry: \"X1\" is no step: write D1 or D0 (DTR on or off), R1 or R0 (RTS), both at once as D1R0, W and a "
         "time in ms (W50), or a sequence's name (--list-sequences)" + help},
        {{"--boot-entry", "D1R0,,D0", "COM1", "p.mot"},
         "qw735-write: --boot-entry: an empty step in \"D1R0,,D0\"; steps are separated by commas: D1/D0 DTR on/off, R1/R0 RTS on/off, "
         "D1R0 both at once, W50 a wait of 50 ms; qw735-write --list-sequences shows the named ones" + help},
        {{"--release", "D1D0", "COM1", "p.mot"},
         "qw735-write: --release: \"D1D0\" names DTR twice; a step sets each line once; write two steps to change a line twice" + help},
        {{"--boot-entry", "D1,W20000", "COM1", "p.mot"},
         "qw735-write: --boot-entry: \"W20000\": a wait is W and 1 to 10000 ms; a longer wait can be written as two: W5000,W5000" + help},
        {{"--boot-entry=", "COM1", "p.mot"}, "qw735-write: empty value after '--boot-entry'" + help},
        {{"--sync-retries", "11", "COM1", "p.mot"}, "qw735-write: --sync-retries takes a count from 0 to 10, not '11'" + help},
        {{"--info", "--boot-entry", "reset-dtr", "p.mot"}, "qw735-write: --boot-entry does not go with --info" + help},
        {{"--list-sequences", "x"}, "qw735-write: --list-sequences takes no PORT or FILE: leave out x" + help},
        {{"--list-sequences", "--json"}, "qw735-write: --json does not go with --list-sequences" + help},
        {{"--binary-at", "12x", "COM1", "p.bin"},
         "qw735-write: --binary-at takes an address, decimal or 0x-hex, up to 0xFFFFFFFF, not '12x': 'x' is not a decimal digit" + help},
        {{"--binary-at", "0x1G", "COM1", "p.bin"},
         "qw735-write: --binary-at takes an address, decimal or 0x-hex, up to 0xFFFFFFFF, not '0x1G': 'G' is not a hexadecimal digit" + help},
        {{"--binary-at", "0x100000000", "COM1", "p.bin"},
         "qw735-write: --binary-at takes an address, decimal or 0x-hex, up to 0xFFFFFFFF, not '0x100000000': it lies past 0xFFFFFFFF" + help},
        {{"", "p.mot"}, "qw735-write: the port name is empty" + help},
        {{"COM0", "p.mot"}, "qw735-write: COM0 is out of range: the Com numbers are COM1..COM10" + help},
        {{"com11", "p.mot"}, "qw735-write: com11 is out of range: the Com numbers are COM1..COM10" + help},
        {{"rfc2217+tls://127.0.0.1", "p.mot"},
         "qw735-write: rfc2217+tls://127.0.0.1 is no remote port: write rfc2217+tls://HOST:PORT, PORT 1..65535" + help},
        // Arguments in the wrong order.
        {{"p.mot", "COM1"}, "qw735-write: COM1 is a port, and the program file comes last (COM1 p.mot)" + help},
        {{"p.mot", "rfc2217://pi.local:4000"},
         "qw735-write: rfc2217://pi.local:4000 is a port, and the program file comes last (rfc2217://pi.local:4000 p.mot)" + help},
        {{"COM1", "COM2"}, "qw735-write: COM2 is a port; the program file comes last, after the ports" + help},
        {{"tqw735.bin", "COM1", "p.mot"}, "qw735-write: tqw735.bin is the loader, not a port: give it with --loader tqw735.bin" + help},
        {{"notes.txt", "COM1", "p.mot"}, "qw735-write: notes.txt is a file, not a port: give the ports, then the one program file" + help},
        {{"raspberrypi.local:4000", "p.mot"},
         "qw735-write: raspberrypi.local:4000 is no serial device: did you mean rfc2217://raspberrypi.local:4000?" + help},
        // The automatic mode: its slots, and its options with it only.
        {{"--auto", "p.mot"}, "qw735-write: --auto needs the SLOTs where boards are plugged, then the program FILE (SLOT FILE)" + help},
        {{"--settle", "100", "COM1", "p.mot"}, "qw735-write: --settle goes only with --auto" + help},
        {{"--count", "3", "COM1", "p.mot"}, "qw735-write: --count goes only with --auto" + help},
        {{"--auto", "--settle", "60001", "COM1", "p.mot"},
         "qw735-write: --settle takes a time in milliseconds from 0 to 60000, not '60001'" + help},
        {{"--auto", "--count", "0", "COM1", "p.mot"}, "qw735-write: --count takes a number of boards from 1 to 1000000, not '0'" + help},
        {{"--auto", "--count", "1", "--count", "2", "COM1", "p.mot"}, "qw735-write: --count is given twice" + help},
        {{"--info", "--auto", "p.mot"}, "qw735-write: --auto does not go with --info" + help},
        {{"--auto", "/dev/serial/by-path/", "p.mot"},
         "qw735-write: /dev/serial/by-path/ names a folder: a slot is a device in it, or a pattern such as /dev/serial/by-path/*" + help},
        {{"--auto", "/dev/serial/*/usb-0:1.1", "p.mot"},
         "qw735-write: /dev/serial/*/usb-0:1.1 has a wildcard in a folder's name: a slot's pattern may have them in its last name only" + help},
        {{"--auto", "COM1", "com1", "p.mot"}, "qw735-write: COM1 and com1 name the same slot" + help},
        {{"--auto", "--tls-ca", "ca.crt", "/dev/serial/by-path/*", "p.mot"},
         "qw735-write: --tls-ca goes only with rfc2217+tls:// ports, and none is given: leave it out for a local port" + help},
        // The TLS files, for TLS ports only.
        {{"--tls-ca", "ca.crt", "COM1", "p.mot"},
         "qw735-write: --tls-ca goes only with rfc2217+tls:// ports, and none is given: leave it out for a local port" + help},
        {{"--tls-cert", "c.crt", "--tls-key", "c.key", "rfc2217://127.0.0.1:1", "p.mot"},
         "qw735-write: --tls-cert and --tls-key go only with rfc2217+tls:// ports, and rfc2217://127.0.0.1:1 is plain RFC 2217, "
         "written in clear: write rfc2217+tls://127.0.0.1:1 to use TLS" + help},
        // Certificate files that cannot be used end the run before a port opens.
        {{"--tls-ca", "missing.crt", "rfc2217+tls://127.0.0.1:1", "p.mot"},
         "qw735-write: cannot read the CA certificate file missing.crt: No such file or directory\n"},
        {{"--tls-ca", "/dev/null", "rfc2217+tls://127.0.0.1:1", "p.mot"},
         "qw735-write: cannot read the CA certificate file /dev/null: it holds no PEM certificate\n"},
        {{"--tls-cert", "/dev/null", "--tls-key", "/dev/null", "rfc2217+tls://127.0.0.1:1", "p.mot"},
         "qw735-write: cannot read the certificate file /dev/null: it holds no PEM certificate\n"},
        {{"--tls-cert", "c.crt", "rfc2217+tls://127.0.0.1:1", "p.mot"},
         "qw735-write: --tls-cert and --tls-key go together: give the client's certificate and its key\n"},
        {{"--tls-key", "--quiet", "COM1", "p.mot"}, "qw735-write: missing value after '--tls-key'" + help},
        // Each board's own number: a place, a format and a source, all checked before anything is read.
        {{"--serial-at", "0x100", "COM1", "p.mot"},
         "qw735-write: --serial-at needs --serial-format and --serial-from too: a board's own number has a place, a format and a source" + help},
        {{"--serial-at", "0x100", "--serial-from", "counter:s.txt", "COM1", "p.mot"},
         "qw735-write: --serial-at and --serial-from need --serial-format too: a board's own number has a place, a format and a source" + help},
        {{"--serial-over-data", "COM1", "p.mot"},
         "qw735-write: --serial-over-data goes only with --serial-at, --serial-format and --serial-from" + help},
        {{"--serial-at", "0x100", "--serial-format", "u24", "--serial-from", "counter:s.txt", "COM1", "p.mot"},
         "qw735-write: --serial-format: unknown serial format 'u24': the formats are u8, u16le, u16be, u32le, u32be, u64le, u64be and ascii:N" + help},
        {{"--serial-at", "0x100", "--serial-format", "ascii:0", "--serial-from", "counter:s.txt", "COM1", "p.mot"},
         "qw735-write: --serial-format: the serial format ascii:N takes N digits from 1 to 20, not '0'" + help},
        {{"--serial-at", "0x100", "--serial-format", "u8", "--serial-from", "s.txt", "COM1", "p.mot"},
         "qw735-write: --serial-from: unknown serial source 's.txt': the sources are counter:FILE, list:FILE and postgresql://HOST/DB?sequence=NAME" + help},
        {{"--serial-at", "0x100", "--serial-format", "u8", "--serial-from", "counter:", "COM1", "p.mot"},
         "qw735-write: --serial-from: the serial source 'counter:' names no file: give counter:FILE" + help},
        {{"--serial-at", "0x1FFFE", "--serial-format", "u32le", "--serial-from", "counter:s.txt", "COM1", "p.mot"},
         "qw735-write: --serial-at: the serial number (u32le, 4 bytes at 0x1FFFE) does not lie inside the 128 KiB data area (0x00000-0x1FFFF)" + help},
        {{"--serial-at", "-1", "--serial-format", "u32le", "--serial-from", "counter:s.txt", "COM1", "p.mot"},
         "qw735-write: --serial-at takes an address, decimal or 0x-hex, not '-1': it is negative" + help},
        {{"--list-ports", "--serial-at", "5", "--serial-format", "u8", "--serial-from", "counter:s"},
         "qw735-write: --serial-at does not go with --list-ports" + help},
        // The line's database: no password in its URL, where every user of the machine would see it.
        {{"--report", "postgresql://qw735:secret@127.0.0.1:1/line", "COM1", "p.mot"},
         "qw735-write: the database URL postgresql://qw735:***@127.0.0.1:1/line holds a password, which would show to every user of the machine "
         "and in the records: leave it out and put it in ~/.pgpass (or the file PGPASSFILE names), or use a client certificate" + help},
        {{"--send-records", "postgresql://127.0.0.1/line?password=secret"},
         "qw735-write: the database URL postgresql://127.0.0.1/line?password=*** holds a password, which would show to every user of the machine "
         "and in the records: leave it out and put it in ~/.pgpass (or the file PGPASSFILE names), or use a client certificate" + help},
        {{"--init-database", "postgresql://127.0.0.1/line", "p.mot"}, "qw735-write: --init-database takes the database URL only: leave out p.mot" + help},
        {{"--send-records", "postgresql://127.0.0.1/line", "--report", "r.jsonl"}, "qw735-write: --report does not go with --send-records" + help},
        // A job fixes what is written.
        {{"--job", "j.toml", "--loader", "tqw735.bin"},
         "qw735-write: --loader does not go with --job: the job fixes what is written; only ports, -q and --trace may be added" + help},
        {{"--job", "j.toml", "--serial-at", "5", "COM1"},
         "qw735-write: --serial-at does not go with --job: the job fixes what is written; only ports, -q and --trace may be added" + help},
        {{"--job", "j.toml", "--report", "r.jsonl"},
         "qw735-write: --report does not go with --job: the job fixes what is written; only ports, -q and --trace may be added" + help},
        {{"--job", "j.toml", "--loader-start", "10"},
         "qw735-write: --loader-start does not go with --job: the job fixes what is written; only ports, -q and --trace may be added" + help},
        {{"--info", "--job", "j.toml", "p.mot"}, "qw735-write: --info and --job do not go together" + help},
        {{"--make-job", "j.toml", "--job", "k.toml", "p.mot"}, "qw735-write: --make-job and --job do not go together" + help},
        {{"--job"}, "qw735-write: missing value after '--job'" + help},
        {{"--make-job", "j.toml"}, "qw735-write: --make-job needs the program FILE the job writes, after its ports if it has any" + help},
        {{"--make-job", "j.toml", "--trace", "COM1", "p.mot"}, "qw735-write: --trace does not go with --make-job" + help},
        {{"--make-job", "j.toml", "--wait-for-board", "3", "p.mot"}, "qw735-write: --wait-for-board does not go with --make-job" + help},
        {{"--make-job", "j.toml", "COM0", "p.mot"}, "qw735-write: COM0 is out of range: the Com numbers are COM1..COM10" + help},
    };
    for (const auto &[args, err] : rows) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const WriterRun run = RunWriter(args, dir.path());
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.err.toStdString(), err.toStdString());
        EXPECT_TRUE(run.out.isEmpty());
    }
    // Help and version, long and short, on stdout; -q goes with --info.
    const std::pair<QStringList, QString> asked[] = {
        {{"--help"}, "Usage: qw735-write"}, {{"-h", "COM1"}, "Usage: qw735-write"},
        {{"--version"}, "qw735-write "},    {{"-q", "-V"}, "qw735-write "},
        {{"-q", "--info", "p.mot"}, "format                  S-record\n"},
        {{"--list-sequences"}, "reset-dtr-mode-rts\n    D1R0,W100,D0R1,W50,D0R0\n    boot mode where DTR drives reset and RTS the mode pin\n"},
    };
    for (const auto &[args, out] : asked) {
        const WriterRun run = RunWriter(args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out.startsWith(out)) << run.out.toStdString();
        EXPECT_TRUE(run.err.isEmpty());
    }
}

// A stdout whose reader does not drain it yet: the message waits for the
// pipe's reader; the port must not.
TEST(CommandLine, LetsThePortGoWhileTheMessageWaitsForAStalledPipe)
{
    const FaultStage stage(FaultRowNamed("Healthy"));
    Writer writer(Args({QStringLiteral("--loader"), stage.loader, stage.device, stage.mot}), Stdio::StalledPipe);
    ASSERT_TRUE(stage.board.WaitForEnd(20s));
    EXPECT_TRUE(PumpUntil([&] { return PortIsFree(stage.device); }, 20s)) << "the port is held while the message waits";
    auto drain = std::async(std::launch::async, [&] { return writer.DrainStalledPipe(); });
    EXPECT_EQ(writer.Wait().status, 0);
    EXPECT_TRUE(drain.get().endsWith(".O.K.\n"));
    EXPECT_TRUE(stage.board.LastWrite().completed);
}

// Every signal that ends a program from a shell, a terminal or a session
// manager ends a write the same way: the port is closed, its line settings
// restored, a message says so, and the writer then ends by that signal (a
// shell shows 128 + its number). While the files are still being read,
// nothing is held and the signal ends the writer at once.
TEST(CommandLine, EndsCleanlyOnEverySignalThatEndsAProgram)
{
    enum class When { Writing, WaitingForTheSRecordPipe, WaitingForTheLoaderPipe };
    const std::tuple<const char *, int, When> rows[] = {
        {"SIGINT", SIGINT, When::Writing},
        {"SIGQUIT", SIGQUIT, When::Writing},
        {"SIGTERM", SIGTERM, When::Writing},
        {"SIGHUP", SIGHUP, When::Writing},
        {"SIGINT", SIGINT, When::WaitingForTheSRecordPipe},
        {"SIGTERM", SIGTERM, When::WaitingForTheLoaderPipe},
    };
    for (const auto &[name, signal, when] : rows) {
        SCOPED_TRACE(std::string(name) + " when " + std::to_string(static_cast<int>(when)));
        // Silent after loader byte 9: the writer waits for its echo.
        const FaultStage stage(FaultRowNamed("NoEcho"));
        const sim::TargetSim &board = stage.board;
        const sim::LineSettings before = board.CurrentSettings();
        QString loader = stage.loader, mot = stage.mot;
        // A pipe whose writer never comes.
        QString &pipe = when == When::WaitingForTheLoaderPipe ? loader : mot;
        if (when != When::Writing) {
            pipe = stage.dir.filePath(QStringLiteral("fifo"));
            ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        }
        Writer writer(Args({QStringLiteral("--loader"), loader, stage.device, mot}));
        if (when == When::Writing) {
            // Counted as the rows count them: a board slowed down by a busy
            // machine answers late, and the host sends another sync byte.
            WaitForCounted(board, 2u + 2 + 9, 20s);
            ASSERT_EQ(CountedBytes(board.Received()), 2u + 2 + 9);
        } else {
            std::this_thread::sleep_for(200ms);
        }
        ::kill(writer.Pid(), signal);
        const WriterRun run = writer.Wait();

        EXPECT_EQ(run.signal, signal) << "exit status " << run.status;
        EXPECT_TRUE(run.out.isEmpty());
        // After the progress's one line so far: the handshake's round trip.
        const QString message = when == When::Writing
                                    ? QStringLiteral("round trip \\d+\\.\\d ms\nqw735-write: ended by %1; the board is not fully written\n").arg(QLatin1String(name))
                                    : QString();
        EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(message)).match(run.err).hasMatch()) << run.err.toStdString();
        EXPECT_EQ(CountedBytes(board.Received()), when == When::Writing ? 2u + 2 + 9 : 0u);
        EXPECT_EQ(board.CurrentSettings(), before);
        EXPECT_TRUE(PortIsFree(stage.device));
    }
}

// The edges around the write itself, in tables by subject below. Each row
// names its boards (fault rows), how the writer is started, its arguments
// ({ports} for every board's port, {port} for the first, {mot}, {loader},
// {dir}, {server}, {free} for a port where nothing listens), and how it
// must end. A signal of a row goes once the first board has ended, and must
// end the writer within two seconds. No row may take more memory than a
// bound, change an input or keep a port; a refused run prints nothing on
// stdout.
enum class EdgeSet { None, LockedReport, Fifo, LoaderLink, PortLink, Flood, Names, OpenKey };

// Runs the writer with stdout on a full disk.
const QList<QByteArray> IntoAFullDisk = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};

struct EdgeRow {
    const char *name;
    std::vector<std::string> boards = {"Healthy"};
    QByteArray program = {};  // of the boards, when not the fault rows' own
    QList<QByteArray> args;
    QList<QByteArray> prefix = {};
    Stdio stdio = Stdio::Files;
    EdgeSet set = EdgeSet::None;
    int signal = 0;
    int status = 0;
    const char *err = "";         // the start of a line on stderr
    const char *out = nullptr;    // the last line on stdout
    int loaderNeedsMs = 0;        // the boards' loader loses what comes sooner after its end mark
    std::vector<const char *> outputs = {};  // files the run leaves in {dir}
};

void RunEdgeRows(std::span<const EdgeRow> rows)
{
    // With unbounded buffers a flooding server takes 229 MiB and more; a
    // write takes some 13 MiB, and AddressSanitizer's shadow and quarantine
    // as much again and more.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long MemoryBoundKiB = 160 * 1024;
#else
    constexpr long MemoryBoundKiB = 64 * 1024;
#endif
    for (const EdgeRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::deque<FaultStage> stages;
        for (const std::string &board : row.boards) {
            FaultRow fault = FaultRowNamed(board);
            if (!row.program.isEmpty())
                fault.program = row.program;
            if (row.loaderNeedsMs)
                fault.script = [ms = row.loaderNeedsMs](sim::BoardScript &s) { s.loaderStartMs = ms; };
            stages.emplace_back(fault);
        }
        const FaultStage &first = stages[0];
        const QByteArray dir = QFile::encodeName(first.dir.path());
        std::optional<ScriptedPeer> flood;
        const QByteArray free = QByteArray::number(FreeTcpPort());
        int holder = -1;
        switch (row.set) {
        case EdgeSet::None: break;
        case EdgeSet::LockedReport:
            holder = ::open((dir + "/r.jsonl").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
            break;
        case EdgeSet::Fifo: ASSERT_EQ(::mkfifo((dir + "/fifo").constData(), 0600), 0); break;
        case EdgeSet::LoaderLink: ASSERT_EQ(::symlink(QFile::encodeName(first.loader).constData(), (dir + "/link.bin").constData()), 0); break;
        case EdgeSet::PortLink: ASSERT_TRUE(QFile::link(first.device, first.dir.filePath(QStringLiteral("board")))); break;
        case EdgeSet::Flood: flood.emplace(ScriptedPeer::Answer::Floods); break;
        case EdgeSet::Names:
            for (const auto &[name, data] : {std::pair{"/-p.mot", QByteArray(MatrixProgram)}, {"/caf\xE9.mot", MatrixProgram},
                                             {"/bad\xE9.mot", MatrixMalformedProgram},
                                             {"/bad\x1B[2J.mot", MatrixMalformedProgram}, {"/l\xE9.bin", TestLoader(MatrixLoaderSize)}})
                std::ofstream((dir + name).toStdString(), std::ios::binary) << data.toStdString();
            for (const char *link : {"/board", "/board\xE9"})
                ASSERT_EQ(::symlink(QFile::encodeName(first.device).constData(), (dir + link).constData()), 0);
            break;
        case EdgeSet::OpenKey: {
            const TestCertificates &files = TestCertificates::Shared();
            for (const auto &[from, to] : {std::pair{files.Crt("ca"), "/ca.crt"}, {files.Crt("station1"), "/station1.crt"}, {files.Key("station1"), "/open.key"}})
                ASSERT_TRUE(QFile::copy(QString::fromStdString(from), QString::fromLatin1(dir + to)));
            ASSERT_EQ(::chmod((dir + "/open.key").constData(), 0644), 0);
            break;
        }
        }
        const auto fill = [&](QByteArray text) {
            return text.replace("{dir}", dir).replace("{mot}", QFile::encodeName(first.mot)).replace("{loader}", QFile::encodeName(first.loader))
                .replace("{server}", flood ? flood->Url().toLatin1() : QByteArray()).replace("{free}", free).replace("{port}", QFile::encodeName(first.device));
        };
        QList<QByteArray> args;
        for (const QByteArray &arg : row.args) {
            if (arg != "{ports}")
                args << fill(arg);
            for (qsizetype i = 0; arg == "{ports}" && i < std::ssize(stages); ++i)
                args << QFile::encodeName(stages[i].device);
        }

        Writer writer(args, row.stdio, first.dir.path(), row.prefix);
        WriterRun run;
        if (row.signal) {
            EXPECT_TRUE(first.board.WaitForEnd(10s)) << "the board was held back";
            ::kill(writer.Pid(), row.signal);
            run = writer.Wait(2s);
            EXPECT_EQ(run.signal, row.signal) << "exit status " << run.status;
        } else {
            run = writer.Wait();
            EXPECT_EQ(run.status, row.status) << run.err.toStdString();
        }
        const QString err = QString::fromUtf8(fill(row.err));
        EXPECT_TRUE(err.isEmpty() || run.err.startsWith(err) || run.err.contains(u'\n' + err)) << run.err.toStdString();
        EXPECT_EQ(row.out ? run.LastLine() : QString(), QString::fromUtf8(fill(row.out ? row.out : "")));
        EXPECT_TRUE(row.status != 64 || run.out.isEmpty()) << run.out.toStdString();
        EXPECT_LT(run.maxRssKiB, MemoryBoundKiB);
        EXPECT_EQ(ReadFile(first.mot), row.program.isEmpty() ? QByteArray(MatrixProgram) : row.program);
        EXPECT_EQ(ReadFile(first.loader), TestLoader(MatrixLoaderSize));
        for (const FaultStage &stage : stages) {
            // Refused before any port opens.
            EXPECT_TRUE((row.status != 64 && row.status != 70) || stage.board.Received().empty());
            EXPECT_TRUE(row.status != 0 || row.signal || stage.board.LastWrite().completed);
            EXPECT_TRUE(PortIsFree(stage.device));
        }
        for (const char *output : row.outputs)
            EXPECT_EQ(::access((dir + '/' + output).constData(), F_OK), 0) << output;
        // Qt cannot name them to remove them.
        for (const char *name : {"/caf\xE9.mot", "/bad\xE9.mot", "/l\xE9.bin", "/board\xE9", "/r\xE9.jsonl", "/t\xE9.txt"})
            ::unlink((dir + name).constData());
        if (holder >= 0)
            ::close(holder);
    }
}


// stdin, stdout and stderr as a shell, a service manager or a pipeline may
// hand them over: closed, a reader gone, a full disk, a reader that stalls,
// and outputs of the user's that fail. No board is held back, and what was
// lost is said and counted.
TEST(CommandLine, HoldsWhateverStandardStreamsItIsGiven)
{
    const EdgeRow rows[] = {
        {.name = "AllStandardDescriptorsClosed", .args = {"--loader", "{loader}", "{ports}", "{mot}"}, .stdio = Stdio::AllClosed},
        {.name = "OutputsIntoABrokenPipe", .args = {"--loader", "{loader}", "{ports}", "{mot}"}, .stdio = Stdio::BrokenPipe},
        // Warnings about the file come before any port opens; a reader gone
        // by then must not end the write either.
        {.name = "WarningsIntoABrokenPipe", .program = OverlapsAndOverflow, .args = {"-q", "--loader", "{loader}", "{ports}", "{mot}"},
         .stdio = Stdio::BrokenPipe},
        // What --info and --list-ports were asked for, and could not write.
        {.name = "InfoIntoAFullDisk", .args = {"--info", "{mot}"}, .prefix = IntoAFullDisk, .status = 9,
         .err = "qw735-write: the output could not be written to stdout: No space left on device\n"},
        {.name = "PortListIntoAFullDisk", .args = {"--list-ports", "--json"}, .prefix = IntoAFullDisk, .status = 9,
         .err = "qw735-write: the output could not be written to stdout: No space left on device\n"},
        {.name = "StalledStderrHoldsNoBoardBack", .args = {"--trace", "--loader", "{loader}", "{ports}", "{mot}"},
         .stdio = Stdio::StalledStderr, .signal = SIGTERM},
        {.name = "TraceCannotBeWritten", .args = {"--trace=/dev/full", "--loader", "{loader}", "{ports}", "{mot}"}, .status = 9,
         .err = "qw735-write: the trace could not be written to /dev/full: No space left on device; ", .out = "O.K."},
        {.name = "TraceLostAndTheBoardFailed", .boards = {"NoSyncAnswer"}, .args = {"--trace=/dev/full", "--loader", "{loader}", "{ports}", "{mot}"},
         .status = 1, .err = "qw735-write: the trace could not be written to /dev/full: No space left on device; ", .out = "Err 1"},
        {.name = "RecordCannotBeWritten", .args = {"--quiet", "--report", "{dir}/r.jsonl", "--loader", "{loader}", "{ports}", "{mot}"},
         .prefix = {"prlimit", "--fsize=300", "--"}, .status = 9,
         .err = "qw735-write: Cannot write the report file {dir}/r.jsonl: only 300 of ", .out = "O.K."},
    };
    RunEdgeRows(rows);
}

// Too few descriptors for every board are said before any port opens; a
// soft limit that is too low is raised.
TEST(CommandLine, AsksForTheDescriptorsEveryBoardNeeds)
{
    const EdgeRow rows[] = {
        {.name = "TooFewDescriptors", .args = {"--quiet", "--loader", "{loader}", "{ports}", "{mot}"},
         .prefix = {"prlimit", "--nofile=8:8", "--"}, .status = 70,
         .err = "qw735-write: this write needs 29 file descriptors, but this process may open only 8 (ulimit -n 8); "
                "raise the limit (ulimit -n 29) or write fewer boards at once"},
        {.name = "SoftDescriptorLimitRaised", .boards = std::vector<std::string>(12, "Healthy"),
         .args = {"--quiet", "--loader", "{loader}", "{ports}", "{mot}"}, .prefix = {"prlimit", "--nofile=40:4096", "--"},
         .out = "12 of 12 boards O.K."},
    };
    RunEdgeRows(rows);
}

// An output named like an input or like another output, under any name, is
// refused before anything is written to it; records go only to a regular
// file; a report another run holds does not keep a signal from ending the
// run.
TEST(CommandLine, GivesEachOutputAFileOfItsOwn)
{
    const EdgeRow rows[] = {
        {.name = "TraceIsTheSRecordFile", .args = {"--trace={mot}", "--loader", "{loader}", "{ports}", "{mot}"}, .status = 64,
         .err = "qw735-write: the trace file {mot} is also the S-record file; give each output a file of its own"},
        {.name = "TraceIsTheLoaderThroughALink", .args = {"--trace={dir}/link.bin", "--loader", "{loader}", "{ports}", "{mot}"},
         .set = EdgeSet::LoaderLink, .status = 64,
         .err = "qw735-write: the trace file {dir}/link.bin is also the loader; give each output a file of its own"},
        {.name = "TraceIsTheReport", .args = {"--report", "{dir}/r.jsonl", "--trace={dir}/./r.jsonl", "--loader", "{loader}", "{ports}", "{mot}"},
         .status = 64, .err = "qw735-write: the trace file {dir}/./r.jsonl is also the report file; give each output a file of its own"},
        {.name = "ReportIsAFifo", .args = {"--report", "{dir}/fifo", "--loader", "{loader}", "{ports}", "{mot}"}, .set = EdgeSet::Fifo,
         .status = 64, .err = "qw735-write: the report file {dir}/fifo is not a regular file; records must be kept in one"},
        {.name = "SignalWhileAnotherRunHoldsTheReport", .boards = {"Healthy", "Healthy"},
         .args = {"--quiet", "--report", "{dir}/r.jsonl", "--loader", "{loader}", "{ports}", "{mot}"}, .set = EdgeSet::LockedReport,
         .signal = SIGTERM, .err = "qw735-write: Cannot write the report file {dir}/r.jsonl: the run ended while another program held the file"},
    };
    RunEdgeRows(rows);
}

// One port or server under two names is refused before any port opens; a
// server that floods, and a client key others can read, end the write with
// a message.
TEST(CommandLine, WritesEachDeviceOnceAndHoldsAgainstItsServer)
{
    const EdgeRow rows[] = {
        {.name = "OnePortUnderTwoNames", .args = {"--loader", "{loader}", "{ports}", "{dir}/board", "{mot}"}, .set = EdgeSet::PortLink,
         .status = 64, .err = "qw735-write: {port} and {dir}/board name the same device ({port}); each board needs a port of its own\n"},
        {.name = "OneServerWithATrailingSlash", .args = {"--loader", "{loader}", "rfc2217://127.0.0.1:{free}", "rfc2217://127.0.0.1:{free}/", "{mot}"},
         .status = 64, .err = "qw735-write: rfc2217://127.0.0.1:{free} and rfc2217://127.0.0.1:{free}/ name the same device"},
        {.name = "OneServerInAnotherCase", .args = {"--loader", "{loader}", "rfc2217://localhost:{free}", "RFC2217://LocalHost:{free}", "{mot}"},
         .status = 64, .err = "qw735-write: rfc2217://localhost:{free} and RFC2217://LocalHost:{free} name the same device"},
        {.name = "OneServerWithALeadingZero", .args = {"--loader", "{loader}", "rfc2217://127.0.0.1:{free}", "rfc2217://127.0.0.1:0{free}", "{mot}"},
         .status = 64, .err = "qw735-write: rfc2217://127.0.0.1:{free} and rfc2217://127.0.0.1:0{free} name the same device"},
        {.name = "ServerThatFloods", .args = {"--loader", "{loader}", "{server}", "{mot}"}, .set = EdgeSet::Flood, .status = 8,
         .out = "Cannot open {server}: the server did not confirm the line settings 9600,N,8,1 within 2 s"},
        {.name = "ClientKeyOthersCanRead",
         .args = {"--tls-ca", "{dir}/ca.crt", "--tls-cert", "{dir}/station1.crt", "--tls-key", "{dir}/open.key", "--loader", "{loader}",
                  "rfc2217+tls://127.0.0.1:{free}", "{mot}"},
         .set = EdgeSet::OpenKey, .status = 8,
         .err = "qw735-write: the private key {dir}/open.key can be read by other users (mode 0644): chmod 600 {dir}/open.key\n"},
    };
    RunEdgeRows(rows);
}

// Names as they are given: relative to the working directory (the first
// board's folder), after "--", with the option's value after "=", or not
// UTF-8 (here Latin-1, as some systems still write them), which are opened
// by their bytes and shown with \xNN for the others.
TEST(CommandLine, TakesNamesAsTheyAreGiven)
{
    const EdgeRow rows[] = {
        {.name = "LoaderWithEqualsSign", .args = {"--loader={loader}", "{port}", "{mot}"}, .out = "O.K."},
        {.name = "DashDashEndsTheOptions", .args = {"--loader", "tqw735.bin", "--", "{port}", "-p.mot"}, .set = EdgeSet::Names, .out = "O.K."},
        {.name = "RelativePortName", .args = {"--loader", "tqw735.bin", "board", "program.mot"}, .set = EdgeSet::Names, .out = "O.K."},
        {.name = "SRecordNameNotUtf8", .args = {"--loader", "tqw735.bin", "{port}", "caf\xE9.mot"}, .set = EdgeSet::Names, .out = "O.K."},
        {.name = "LoaderNameNotUtf8", .args = {"--loader", "l\xE9.bin", "{port}", "program.mot"}, .set = EdgeSet::Names, .out = "O.K."},
        {.name = "MessageNamesNotUtf8", .args = {"--loader", "tqw735.bin", "{port}", "{dir}/bad\xE9.mot"}, .set = EdgeSet::Names, .status = 7,
         .out = "S-record file {dir}/bad\\xE9.mot, line 3: 'G' at column 27 is not a hexadecimal digit"},
        // A name is no terminal command: its escape sequence is shown, not obeyed.
        {.name = "MessageNamesHoldingControls", .args = {"--loader", "tqw735.bin", "{port}", "{dir}/bad\x1B[2J.mot"}, .set = EdgeSet::Names, .status = 7,
         .out = "S-record file {dir}/bad\\x1B[2J.mot, line 3: 'G' at column 27 is not a hexadecimal digit"},
        {.name = "OutputNamesNotUtf8", .args = {"--report", "r\xE9.jsonl", "--trace=t\xE9.txt", "--loader", "tqw735.bin", "{port}", "program.mot"},
         .set = EdgeSet::Names, .out = "O.K.", .outputs = {"r\xE9.jsonl", "t\xE9.txt"}},
        {.name = "PortLinkNotUtf8", .args = {"--loader", "tqw735.bin", "board\xE9", "program.mot"}, .set = EdgeSet::Names, .out = "O.K."},
        {.name = "AddressNotUtf8", .args = {"--binary-at", "1\xFF", "{port}", "{mot}"}, .status = 64,
         .err = "qw735-write: --binary-at takes an address, decimal or 0x-hex, up to 0xFFFFFFFF, not '1\\xFF': '\\xFF' is not a decimal digit\n"},
    };
    RunEdgeRows(rows);
}

// The loader's start-up time is the user's to set: none at all loses "P" to
// a loader that needs 40 ms, more than it needs is enough.
TEST(CommandLine, GivesTheLoaderTheStartTimeAskedFor)
{
    const EdgeRow rows[] = {
        {.name = "NoLoaderStartTime", .args = {"--loader-start", "0", "--loader", "{loader}", "{ports}", "{mot}"}, .status = 5,
         .out = "Time Out S File Err", .loaderNeedsMs = 40},
        {.name = "LoaderStartTimeAskedFor", .args = {"--loader-start", "300", "--loader", "{loader}", "{ports}", "{mot}"}, .out = "O.K.",
         .loaderNeedsMs = 250},
    };
    RunEdgeRows(rows);
}

// The number the board at `stage` was sent at 0x100, as ascii:8 puts it.
QByteArray NumberSent(const FaultStage &stage)
{
    const std::vector<std::uint8_t> image = stage.board.LastWrite().image;
    return image.size() < 0x108 ? QByteArray() : QByteArray(reinterpret_cast<const char *>(image.data()) + 0x100, 8);
}

// The SHA-256 of the image the board at `stage` was sent, by sha256sum.
QString ImageSentSha256(const FaultStage &stage, const QTemporaryDir &dir)
{
    const std::vector<std::uint8_t> image = stage.board.LastWrite().image;
    const QString path = WriteFile(dir, QStringLiteral("sent.bin"), QByteArray(reinterpret_cast<const char *>(image.data()), image.size()));
    return RunProcess({QStringLiteral("sha256sum"), path}).out.section(u' ', 0, 0);
}

QStringList NumberingArgs(const QString &counter)
{
    return {QStringLiteral("--serial-at"), QStringLiteral("0x100"), QStringLiteral("--serial-format"), QStringLiteral("ascii:8"),
            QStringLiteral("--serial-from"), QStringLiteral("counter:") + counter};
}

// Every board of a gang gets its own number in its own image, failed writes
// too: the record says which board got which and how it ended, and its
// checksum and image SHA-256 are those of what that board was sent.
TEST(CommandLine, GivesEachBoardItsOwnNumber)
{
    QTemporaryDir dir;
    const QString counter = WriteFile(dir, QStringLiteral("serial.txt"), "41\n");
    const QString report = dir.filePath(QStringLiteral("r.jsonl"));
    std::deque<FaultStage> stages;
    QStringList ports;
    for (const char *name : {"Healthy", "Healthy", "WrongEcho", "Healthy"})
        ports << stages.emplace_back(FaultRowNamed(name)).device;
    const WriterRun run = RunWriter(NumberingArgs(counter) + QStringList{QStringLiteral("-q"), QStringLiteral("--report"), report,
                                                                         QStringLiteral("--loader"), stages[0].loader} +
                                    ports + QStringList{stages[0].mot});
    EXPECT_EQ(run.status, 3) << run.err.toStdString();
    EXPECT_EQ(ReadFile(counter), "45\n");

    const std::vector<QJsonObject> records = ReadRecords(report);
    ASSERT_EQ(records.size(), stages.size());
    QStringList serials;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        SCOPED_TRACE(ports[i].toStdString());
        const auto record = std::find_if(records.begin(), records.end(), [&](const QJsonObject &r) { return r[u"port"] == ports[i]; });
        ASSERT_NE(record, records.end());
        const QString serial = (*record)[u"serial"].toString();
        serials << serial;
        if (stages[i].row.exitStatus != 0) {
            EXPECT_EQ((*record)[u"exit_status"].toInt(), 3);
            EXPECT_EQ((*record)[u"message"].toString(), QStringLiteral("Farm Err"));
            continue;
        }
        const sim::WriteRecord sent = stages[i].board.LastWrite();
        EXPECT_TRUE(sent.completed);
        EXPECT_EQ(NumberSent(stages[i]), serial.toLatin1());
        EXPECT_EQ((*record)[u"image_sha256"].toString(), ImageSentSha256(stages[i], dir));
        EXPECT_EQ((*record)[u"checksum"].toInt(), sent.checksum);
        EXPECT_EQ((*record)[u"transfer_size"].toInt(), static_cast<int>(sent.imageSize));
    }
    serials.sort();
    EXPECT_EQ(serials, (QStringList{QStringLiteral("00000041"), QStringLiteral("00000042"), QStringLiteral("00000043"), QStringLiteral("00000044")}));
}

// Two writers taking numbers from one counter at once, eight boards each:
// sixteen numbers, each once, none skipped.
TEST(CommandLine, TwoWritersShareOneCounter)
{
    QTemporaryDir dir;
    const QString counter = WriteFile(dir, QStringLiteral("serial.txt"), "1000\n");
    const QString report = dir.filePath(QStringLiteral("r.jsonl"));
    std::deque<FaultStage> stages;
    QStringList ports[2];
    for (int i = 0; i < 16; ++i)
        ports[i / 8] << stages.emplace_back(FaultRowNamed("Healthy")).device;
    std::optional<Writer> writers[2];
    for (int w = 0; w < 2; ++w)
        writers[w].emplace(Args(NumberingArgs(counter) + QStringList{QStringLiteral("-q"), QStringLiteral("--report"), report,
                                                                     QStringLiteral("--loader"), stages[0].loader} +
                                ports[w] + QStringList{stages[0].mot}));
    for (auto &writer : writers) {
        const WriterRun run = writer->Wait();
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
    }
    EXPECT_EQ(ReadFile(counter), "1016\n");
    const std::vector<QJsonObject> records = ReadRecords(report);
    ASSERT_EQ(records.size(), 16u);
    QStringList serials, sent;
    for (const QJsonObject &record : records)
        serials << record[u"serial"].toString();
    for (const FaultStage &stage : stages)
        sent << QString::fromLatin1(NumberSent(stage));
    serials.sort();
    sent.sort();
    QStringList expected;
    for (int n = 1000; n < 1016; ++n)
        expected << QStringLiteral("%1").arg(n, 8, 10, QChar(u'0'));
    EXPECT_EQ(serials, expected);
    EXPECT_EQ(sent, expected);
}

// --info shows where the number goes and the next value, and takes none.
TEST(CommandLine, InfoShowsTheNextNumberWithoutTakingIt)
{
    QTemporaryDir dir;
    WriteFile(dir, QStringLiteral("p.mot"), MatrixProgram);
    const QString counter = WriteFile(dir, QStringLiteral("serial.txt"), "0x2A\n");
    const QStringList numbering = {QStringLiteral("--serial-at"), QStringLiteral("0x100"), QStringLiteral("--serial-format"), QStringLiteral("u16be"),
                                   QStringLiteral("--serial-from"), QStringLiteral("counter:serial.txt")};
    const WriterRun text = RunWriter(QStringList{QStringLiteral("--info")} + numbering + QStringList{QStringLiteral("p.mot")}, dir.path());
    EXPECT_EQ(text.status, 0) << text.err.toStdString();
    EXPECT_TRUE(text.out.endsWith(QStringLiteral("serial number           u16be, 2 bytes at 0x00100, from counter:serial.txt\n"
                                                 "next serial number      42 (not taken)\n")))
        << text.out.toStdString();
    const WriterRun json = RunWriter(QStringList{QStringLiteral("--info"), QStringLiteral("--json")} + numbering + QStringList{QStringLiteral("p.mot")},
                                     dir.path());
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object()[u"serial"].toObject(),
              (QJsonObject{{QStringLiteral("address"), 256}, {QStringLiteral("format"), QStringLiteral("u16be")},
                           {QStringLiteral("source"), QStringLiteral("counter:serial.txt")}, {QStringLiteral("next"), QStringLiteral("42")}}));
    EXPECT_EQ(ReadFile(counter), "0x2A\n");

    // Over the program's data, refused as a write would refuse it.
    QStringList over = numbering;
    over[1] = QStringLiteral("0x8");
    const WriterRun refused = RunWriter(QStringList{QStringLiteral("--info")} + over + QStringList{QStringLiteral("p.mot")}, dir.path());
    EXPECT_EQ(refused.status, 64);
    EXPECT_EQ(refused.err, QStringLiteral("qw735-write: the serial number (u16be, 2 bytes at 0x00008) lies over the program's data at 0x00000-0x0000F\n"));
    EXPECT_TRUE(refused.out.isEmpty());
}

// A job made from the options of a write runs that write and no other: a
// program changed after the job was made is refused before the board hears
// a byte, naming both hashes.
TEST(CommandLine, RunsAJobOnlyWithTheFilesItApproved)
{
    const FaultStage stage(FaultRowNamed("Healthy"));
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("jobs")));
    const QString job = dir.filePath(QStringLiteral("jobs/line3.toml"));
    const QString report = dir.filePath(QStringLiteral("r.jsonl"));
    const QString mot = dir.filePath(QStringLiteral("p.mot"));
    ASSERT_TRUE(QFile::copy(stage.mot, mot));
    ASSERT_TRUE(QFile::copy(stage.loader, dir.filePath(QStringLiteral("tqw735.bin"))));
    const QString counter = WriteFile(dir, QStringLiteral("serial.txt"), "7\n");
    const WriterRun made = RunWriter({QStringLiteral("--make-job"), QStringLiteral("jobs/line3.toml"), QStringLiteral("--loader"), QStringLiteral("tqw735.bin"),
                                      QStringLiteral("--report"), QStringLiteral("r.jsonl"), QStringLiteral("--serial-at"), QStringLiteral("0x100"),
                                      QStringLiteral("--serial-format"), QStringLiteral("ascii:8"), QStringLiteral("--serial-from"),
                                      QStringLiteral("counter:serial.txt"), stage.device, QStringLiteral("p.mot")},
                                     dir.path());
    ASSERT_EQ(made.status, 0) << made.err.toStdString();
    EXPECT_EQ(made.out, QStringLiteral("Job jobs/line3.toml made: p.mot (SHA-256 %1), loader SHA-256 %2\n")
                            .arg(QLatin1String(MatrixProgramSha256), QLatin1String(MatrixLoaderSha256)));
    // Paths relative to the job's folder, so that a job moves with its files.
    EXPECT_EQ(ReadFile(job).toStdString(), "# A job of qw735-write: what this station writes. Paths are relative to\n"
                                           "# this file's folder unless absolute.\n"
                                           "program = \"../p.mot\"\n"
                                           "program_sha256 = \"" + std::string(MatrixProgramSha256) + "\"\n"
                                           "loader = \"../tqw735.bin\"\n"
                                           "loader_sha256 = \"" + std::string(MatrixLoaderSha256) + "\"\n"
                                           "loader_start_ms = 50\n"
                                           "report = \"../r.jsonl\"\n"
                                           "ports = [\"" + stage.device.toStdString() + "\"]\n"
                                           "\n"
                                           "[numbering]\n"
                                           "address = 0x100\n"
                                           "format = \"ascii:8\"\n"
                                           "source = \"counter:../serial.txt\"\n");

    const WriterRun run = RunWriter({QStringLiteral("--job"), job, QStringLiteral("-q")});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("O.K.\n"));
    const std::vector<QJsonObject> records = ReadRecords(report);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][u"job"].toString(), job);
    EXPECT_EQ(records[0][u"job_sha256"].toString(), RunProcess({QStringLiteral("sha256sum"), job}).out.section(u' ', 0, 0));
    EXPECT_EQ(records[0][u"serial"].toString(), QStringLiteral("00000007"));
    EXPECT_EQ(NumberSent(stage), "00000007");
    EXPECT_EQ(ReadFile(counter), "8\n");

    // The program changes after the job was made: a byte more at its end.
    const FaultStage next(FaultRowNamed("Healthy"));
    QFile program(mot);
    ASSERT_TRUE(program.open(QIODevice::Append));
    program.write("\n");
    program.close();
    const QString changedSha = RunProcess({QStringLiteral("sha256sum"), mot}).out.section(u' ', 0, 0);
    const WriterRun refused = RunWriter({QStringLiteral("--job"), job, next.device});
    EXPECT_EQ(refused.status, 64);
    EXPECT_EQ(refused.err, QStringLiteral("qw735-write: Job file %1: program_sha256: %2 has the SHA-256 %3, not %4: it changed after the job was made\n")
                               .arg(job, dir.filePath(QStringLiteral("jobs/../p.mot")), changedSha, QLatin1String(MatrixProgramSha256)));
    EXPECT_TRUE(refused.out.isEmpty());
    EXPECT_TRUE(next.board.Received().empty());

    // The program as approved, and a loader that changed.
    ASSERT_TRUE(QFile::remove(mot) && QFile::copy(stage.mot, mot));
    const QString loader = dir.filePath(QStringLiteral("tqw735.bin"));
    WriteFile(dir, QStringLiteral("tqw735.bin"), TestLoader(MatrixLoaderSize + 1));
    const WriterRun loaderChanged = RunWriter({QStringLiteral("--job"), job, next.device});
    EXPECT_EQ(loaderChanged.status, 64);
    EXPECT_EQ(loaderChanged.err, QStringLiteral("qw735-write: Job file %1: loader_sha256: %2 has the SHA-256 %3, not %4: it changed after the job was made\n")
                                     .arg(job, dir.filePath(QStringLiteral("jobs/../tqw735.bin")),
                                          RunProcess({QStringLiteral("sha256sum"), loader}).out.section(u' ', 0, 0), QLatin1String(MatrixLoaderSha256)));
    EXPECT_TRUE(next.board.Received().empty());
    EXPECT_EQ(ReadRecords(report).size(), 1u);
}

// A job file that cannot be run is refused with the file, the line and the
// key, before anything else is read or opened.
TEST(CommandLine, RefusesBadJobFiles)
{
    QTemporaryDir dir;
    const std::string hashes = "program_sha256 = \"" + std::string(64, 'a') + "\"\nloader_sha256 = \"" + std::string(64, 'b') + "\"\n";
    const std::pair<std::string, QString> rows[] = {
        {"program = \"p.mot\"\n" + hashes + "ports = [\"COM1\"]\nloader_start = 5\n",
         "Job file j.toml, line 5: loader_start: unknown key; a job takes program, program_sha256, binary_at, ignore_checksums, loader, "
         "loader_sha256, loader_start_ms, boot_entry, release, sync_retries, numbering, report, ports and slots"},
        {"program = \"p.mot\"\n" + hashes + "ports = \"COM1\"\n", "Job file j.toml, line 4: ports: an array of strings is needed, not a string"},
        {hashes + "ports = [\"COM1\"]\n", "Job file j.toml: program: missing; a job names the program file it writes"},
        {"program = \"p.mot\"\nprogram_sha256 = \"abc\"\n", "Job file j.toml, line 2: program_sha256: a SHA-256 is 64 hexadecimal digits, not 3 characters"},
        {"program = \"p.mot\"\n" + hashes + "[numbering]\naddress = 0x100\nformat = \"u8\"\n",
         "Job file j.toml, line 4: numbering.source: missing; [numbering] needs address, format and source"},
        {"program = \"p.mot\"\n" + hashes, "Job file j.toml: ports: the job names no ports: give them after --job j.toml"},
        {"program = \"p.mot\"\n" + hashes + "ports = [\"COM1\"]\nboot_entry = \"D0X1\"\n",
         "Job file j.toml: boot_entry: \"D0X1\" is no step: write D1 or D0 (DTR on or off), R1 or R0 (RTS), both at once as D1R0, W and a "
         "time in ms (W50), or a sequence's name (--list-sequences)"},
    };
    for (const auto &[text, message] : rows) {
        SCOPED_TRACE(text);
        WriteFile(dir, QStringLiteral("j.toml"), QByteArray::fromStdString(text));
        const WriterRun run = RunWriter({QStringLiteral("--job"), QStringLiteral("j.toml")}, dir.path());
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.err, QStringLiteral("qw735-write: ") + message + u'\n');
        EXPECT_TRUE(run.out.isEmpty());
    }
}

// Out of memory at any point, the writer ends with a line that says so and
// the port closed, never by an exception that leaves main (an abort, with the
// port's lock file left behind). Below the least memory a good write needs,
// every limit is tried down to where the program cannot even start.
TEST(CommandLine, RunningOutOfMemoryEndsWithAMessageAndThePortClosed)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than any limit here leaves";
#endif
    // How it ended, and how many bytes the board got.
    const auto write = [&](long memoryKiB) {
        const FaultStage stage(FaultRowNamed("Healthy"));
        // A system library may deadlock in its own start-up when an
        // allocation there fails (glib's, under Qt), before main: such a
        // writer is killed after a while (a healthy write here takes well
        // under a second), having held nothing, and counts as any other
        // failed start-up.
        const WriterRun run = Writer(Args({QStringLiteral("--quiet"), QStringLiteral("--loader"), stage.loader, stage.device, stage.mot}),
                                     Stdio::Files, {},
                                     {"timeout", "-s", "KILL", "4", "prlimit", "--as=" + QByteArray::number(memoryKiB * 1024), "--"})
                                  .Wait();
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(PortIsFree(stage.device)) << memoryKiB << " KiB";
        return std::pair{run, stage.board.Received().size()};
    };

    // The least memory, to 64 KiB, in which the write succeeds.
    constexpr long Step = 64;
    long enough = 4 * 1024 * 1024, notEnough = 1024;
    ASSERT_EQ(write(enough).first.status, 0);
    while (enough - notEnough > Step) {
        const long middle = (enough + notEnough) / 2;
        (write(middle).first.status == 0 ? enough : notEnough) = middle;
    }

    int failedInOurCode = 0;
    for (long memoryKiB = enough - Step; memoryKiB > enough - 4096; memoryKiB -= Step) {
        const auto [run, sent] = write(memoryKiB);
        if (run.status == 70) {
            ++failedInOurCode;
            EXPECT_TRUE(run.err.startsWith(QStringLiteral("qw735-write: out of memory"))) << run.err.toStdString();
            EXPECT_TRUE(sent == 0 || run.err.endsWith(QStringLiteral("; the write stopped, the board is not fully written\n")))
                << run.err.toStdString();
        } else if (run.status != 0) {
            // Failures of the system's own start-up (the dynamic loader, a
            // library that aborts), before anything is held.
            EXPECT_EQ(sent, 0u) << memoryKiB << " KiB: status " << run.status << ", signal " << run.signal
                                       << ", " << run.err.toStdString();
        }
    }
    EXPECT_GT(failedInOurCode, 0) << "no limit ran out of memory in the writer's own code";
}

// A loader that cannot be read is told before any port opens, on stderr,
// with what to do; the last line on stdout stays the message scripts match.
// Without --loader the data directories are searched, here only those of
// the row.
TEST(CommandLine, NamesTheLoaderItCannotUseBeforeOpeningAPort)
{
    QTemporaryDir dir;
    const QString mot = WriteFile(dir, QStringLiteral("p.mot"), MatrixProgram);
    WriteFile(dir, QStringLiteral("empty.bin"), {});
    QDir(dir.path()).mkpath(QStringLiteral("data2/qw735"));
    WriteFile(dir, QStringLiteral("data2/qw735/tqw735.bin"), {});
    const struct {
        const char *name;
        QStringList loader;   // --loader and its value, if given
        const char *dataDirs;  // XDG_DATA_DIRS, under the row's directory
        const char *err;      // {dir} is filled in
    } rows[] = {
        {"GivenFileMissing", {"--loader", "{dir}/none.bin"}, "data1", "qw735-write: cannot use the loader {dir}/none.bin: No such file or directory\n"},
        {"GivenFileEmpty", {"--loader", "{dir}/empty.bin"}, "data1",
         "qw735-write: cannot use the loader {dir}/empty.bin: it is empty, and an empty loader counts as not found\n"},
        {"GivenDirectory", {"--loader", "{dir}"}, "data1", "qw735-write: cannot use the loader {dir}: it is a directory\n"},
        {"NoneInstalled", {}, "data1:{dir}/data3",
         "qw735-write: the loader was not found; looked for:\n"
         "  {dir}/home/qw735/tqw735.bin\n"
         "  {dir}/data1/qw735/tqw735.bin\n"
         "  {dir}/data3/qw735/tqw735.bin\n"
         "qw735-write: put the loader that came with the board in one of these places, named tqw735.bin, or give it with --loader FILE\n"},
        {"InstalledEmpty", {}, "data1:{dir}/data2",
         "qw735-write: cannot use the loader {dir}/data2/qw735/tqw735.bin: it is empty, and an empty loader counts as not found\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto filled = [&](QString text) { return text.replace(QStringLiteral("{dir}"), dir.path()); };
        ::setenv("XDG_DATA_HOME", qPrintable(dir.filePath(QStringLiteral("home"))), 1);
        ::setenv("XDG_DATA_DIRS", qPrintable(filled(QString::fromLatin1(row.dataDirs)).replace(QStringLiteral("data1"), dir.filePath(QStringLiteral("data1")))), 1);
        sim::TargetSim board;
        QStringList args;
        for (const QString &arg : row.loader)
            args << filled(arg);
        const WriterRun run = RunWriter(args << QString::fromStdString(board.SlavePath()) << mot);
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.err.toStdString(), filled(QString::fromLatin1(row.err)).toStdString());
        EXPECT_EQ(run.out, QStringLiteral("Not Found TQW735.BIN\n"));
        EXPECT_TRUE(board.Received().empty());
    }
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
}

// Runs the shell `script` in a mount namespace of its own (as root), where
// what it mounts is seen by it and its children only: a machine's sysfs,
// /dev or console list, faked. $WRITE is the writer; `env` as NAME=VALUE,
// `args` as "$@".
ProcessRun RunWithMountsOfItsOwn(const QString &script, const QStringList &env, const QStringList &args = {})
{
    return RunProcess(QStringList{QStringLiteral("env"), QStringLiteral("WRITE=" QW735_WRITE_PATH)} + env
                      + QStringList{QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                    QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh")}
                      + args);
}

// A board whose pseudo-terminal the system takes for its console, or the
// writer's own terminal, hears nothing: the console list the writer reads
// (/proc/consoles, /sys/class/tty/console/active) is faked in a mount
// namespace of the row's own, to name it by name or by number; the
// controlling terminal is made the board's by `setsid --ctty`. No real
// console, and no node with a console's numbers, is touched.
TEST(CommandLine, RefusesAConsoleBeforeOpeningIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    const QString system = QStringLiteral("it is the system console (the kernel's messages and logins go there), not a board's serial port");
    const struct {
        const char *name;
        const char *consoles;  // /proc/consoles; {name} and {number} are the board's
        const char *active;    // /sys/class/tty/console/active
        bool controllingTerminal;
        QString reason;
    } rows[] = {
        {"ListedInProcConsoles", "ttyS0                -W- (EC  p a)    4:64\n{name}                -W- (E   p  )  {number}\n", "ttyS0", false, system},
        {"ActiveInSysfs", "", "tty0 {name}", false, system},
        {"ListedByNumberUnderAnotherName", "ttyGS0               -W- (EC  p a)  {number}\n", "ttyGS0", false, system},
        {"ControllingTerminal", nullptr, nullptr, true, "it is the terminal this program runs in, not a board's serial port"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const FaultStage stage(FaultRowNamed("Healthy"));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(stage.device).constData(), &info), 0);
        const auto fill = [&](const char *text) {
            return QString::fromLatin1(text)
                .replace(QStringLiteral("{name}"), stage.device.mid(5))
                .replace(QStringLiteral("{number}"), QStringLiteral("%1:%2").arg(major(info.st_rdev)).arg(minor(info.st_rdev)));
        };
        const QStringList write = {QStringLiteral("-q"), QStringLiteral("--loader"), stage.loader, stage.device, stage.mot};
        ProcessRun run;
        if (row.controllingTerminal) {
            run = RunProcess(QStringList{QStringLiteral("env"), QStringLiteral("PORT=") + stage.device, QStringLiteral("sh"),
                                         QStringLiteral("-c"), QStringLiteral(R"(exec setsid --ctty --wait "$0" "$@" <"$PORT")"),
                                         QStringLiteral(QW735_WRITE_PATH)} + write);
        } else {
            WriteFile(stage.dir, QStringLiteral("consoles"), fill(row.consoles).toLatin1());
            WriteFile(stage.dir, QStringLiteral("active"), (fill(row.active) + u'\n').toLatin1());
            run = RunWithMountsOfItsOwn(QStringLiteral(R"(set -e
mount --bind "$DIR/consoles" /proc/consoles; mount --bind "$DIR/active" /sys/class/tty/console/active
exec "$WRITE" "$@")"), {QStringLiteral("DIR=") + stage.dir.path()}, write);
        }
        EXPECT_EQ(run.status, 8) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), ("Cannot open " + stage.device + ": " + row.reason + u'\n').toStdString());
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(stage.board.Received().empty());
    }
}

// A machine of known serial devices, in a mount namespace of its own: a
// sysfs with USB adapters (more than ten), UARTs with and without a chip,
// the console and a virtual console; /dev with a regular file for each
// device (no real port is opened) and udev's stable names; a process that
// holds one of them. One adapter shows a latency timer of 16 ms, and is a
// simulated board's pseudo-terminal, which has no low-latency mode: the
// writer says so. The script prints what qw735-write says there, then
// again with no serial devices at all.
TEST(CommandLine, ListsTheSerialPortsOfAKnownMachine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    const sim::TargetSim board;
    QTemporaryDir dir;
    const QString loader = WriteFile(dir, QStringLiteral("l.bin"), TestLoader(MatrixLoaderSize));
    const QString mot = WriteFile(dir, QStringLiteral("p.mot"), MatrixProgram);
    const QString script = QStringLiteral(R"(set -e
cd "$ROOT"; mkdir -p sys/class/tty sys/devices/platform/serial8250 dev/serial/by-id dev/serial/by-path empty
usb() { # name bus [vendor product manufacturer product serial]
    mkdir -p sys/devices/usb1/$2/$2:1.0/$1 sys/class/tty/$1; ln -s ../../../devices/usb1/$2/$2:1.0/$1 sys/class/tty/$1/device
    [ -z "$3" ] || { echo $3 >sys/devices/usb1/$2/idVendor; echo $4 >sys/devices/usb1/$2/idProduct; }
    [ -z "$5" ] || echo "$5" >sys/devices/usb1/$2/manufacturer; [ -z "$6" ] || echo "$6" >sys/devices/usb1/$2/product
    [ -z "$7" ] || echo $7 >sys/devices/usb1/$2/serial; touch dev/$1; }
uart() { # name type
    mkdir -p sys/class/tty/$1; ln -s ../../../devices/platform/serial8250 sys/class/tty/$1/device; echo $2 >sys/class/tty/$1/type; touch dev/$1; }
usb ttyUSB0 1-1 1209 7350 "Bench Works" "Dual UART" BW0001; echo 16 >sys/devices/usb1/1-1/1-1:1.0/ttyUSB0/latency_timer
usb ttyUSB1 1-2 1209 7351 "" "Probe"
for i in 2 3 4 5 6 7 8 9 10; do usb ttyUSB$i 2-$i; done
usb ttyACM0 1-3 1209 7352 "Bench Works" "Board Link" BL42
uart ttyS0 4; uart ttyS1 4; uart ttyS2 0
mkdir -p sys/class/tty/ttyAMA0 sys/class/tty/tty1 sys/class/tty/console; ln -s ../../../devices/platform/serial8250 sys/class/tty/ttyAMA0/device
touch dev/ttyAMA0; echo ttyS0 >sys/class/tty/console/active; echo "ttyS0  -W- (EC p a)  4:64" >consoles
ln -s ../../ttyUSB0 dev/serial/by-id/usb-Bench_Works_Dual_UART_BW0001-if00-port0
ln -s ../../ttyUSB0 dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0
ln -s ../../ttyACM0 dev/serial/by-id/usb-Bench_Works_Board_Link_BL42-if00
touch dev/null board; mount --bind /dev/null "$ROOT/dev/null"; mount --bind "$BOARD" "$ROOT/board"
mount --bind "$ROOT/consoles" /proc/consoles; mount --bind "$ROOT/sys" /sys; mount --bind "$ROOT/dev" /dev; mount --bind "$ROOT/board" /dev/ttyUSB0
sleep 60 3</dev/ttyUSB1 & holder=$!; echo "holder $holder"
# Listed only once it is the holder itself, not the shell on its way to it.
shell=$(readlink /proc/$$/exe); while [ $(readlink /proc/$holder/exe) = $shell ]; do sleep 0.01; done
"$WRITE" --list-ports; "$WRITE" --list-ports --json
"$WRITE" --quiet --loader "$LOADER" /dev/ttyUSB0 "$MOT" 2>"$ROOT/err" || echo "exit $?"; cat "$ROOT/err"
"$WRITE" --quiet --loader "$LOADER" /dev/ttyUSB11 "$MOT" 2>&1 || echo "exit $?"
kill $holder; mount --bind "$ROOT/empty" /sys/class/tty
"$WRITE" --list-ports; "$WRITE" --quiet --loader "$LOADER" COM1 "$MOT" 2>&1 || echo "exit $?"
)");
    QDir(dir.path()).mkdir(QStringLiteral("machine"));
    const ProcessRun shell = RunWithMountsOfItsOwn(script, {QStringLiteral("ROOT=") + dir.filePath(QStringLiteral("machine")),
                                                            QStringLiteral("LOADER=") + loader, QStringLiteral("MOT=") + mot,
                                                            QStringLiteral("BOARD=") + QString::fromStdString(board.SlavePath())});
    ASSERT_EQ(shell.status, 0) << shell.err.toStdString();
    QStringList lines = shell.out.split(u'\n');
    const QString holder = lines.takeFirst().section(u' ', 1);
    QStringList listed;
    while (!lines.isEmpty() && !lines.first().startsWith(u'['))
        listed << lines.takeFirst();
    QString expected = QStringLiteral(
        "COM1   /dev/ttyUSB0\n"
        "       by-id     /dev/serial/by-id/usb-Bench_Works_Dual_UART_BW0001-if00-port0\n"
        "       by-path   /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0\n"
        "       USB       1209:7350, Bench Works, Dual UART, serial BW0001\n"
        "       latency   16 ms timer\n"
        "COM2   /dev/ttyUSB1\n"
        "       USB       1209:7351, Probe\n"
        "       in use by process {holder} (sleep)\n");
    for (int i = 2; i <= 9; ++i)
        expected += QStringLiteral("COM%1   /dev/ttyUSB%2\n").arg(i + 1).arg(i).replace(QStringLiteral("COM10   "), QStringLiteral("COM10  "));
    expected += QStringLiteral(
        "-      /dev/ttyUSB10\n"
        "-      /dev/ttyACM0\n"
        "       by-id     /dev/serial/by-id/usb-Bench_Works_Board_Link_BL42-if00\n"
        "       USB       1209:7352, Bench Works, Board Link, serial BL42\n"
        "-      /dev/ttyS1\n"
        "-      /dev/ttyAMA0\n"
        "-      /dev/ttyS0  (the system console)");
    EXPECT_EQ(listed.join(u'\n').toStdString(), expected.replace(QStringLiteral("{holder}"), holder).toStdString());

    const QJsonArray ports = QJsonDocument::fromJson(lines.takeFirst().toUtf8()).array();
    ASSERT_EQ(ports.size(), 15);
    EXPECT_EQ(QJsonDocument(ports[1].toObject()).toJson(QJsonDocument::Compact).toStdString(),
              QStringLiteral(R"({"by_id":[],"by_path":[],"com":"COM2","console":false,"device":"/dev/ttyUSB1",)"
                             R"("in_use_by":[{"command":"sleep","pid":%1}],"latency_timer_ms":null,"manufacturer":null,"product":"Probe",)"
                             R"("product_id":"7351","serial_number":null,"vendor_id":"1209"})").arg(holder).toStdString());
    EXPECT_EQ(ports[0][u"serial_number"].toString() + ports[10][u"com"].toString(QStringLiteral("-")) + ports[14][u"device"].toString(),
              QStringLiteral("BW0001-/dev/ttyS0"));
    EXPECT_EQ(ports[0][u"latency_timer_ms"].toInt(), 16);

    // The adapter with the timer, written.
    EXPECT_EQ(lines.takeFirst().toStdString(), "O.K.");
    EXPECT_EQ(lines.takeFirst().toStdString(), "qw735-write: /dev/ttyUSB0: the adapter may hold each reply up to 16 ms (its latency timer): "
                                               "low-latency mode could not be set (Inappropriate ioctl for device)");
    EXPECT_TRUE(board.LastWrite().completed);

    // A port that does not exist, then no ports at all.
    EXPECT_EQ(lines.join(u'\n').toStdString(),
              "Cannot open /dev/ttyUSB11: no such device\n"
              "qw735-write: serial ports found: COM1 (/dev/ttyUSB0), COM2 (/dev/ttyUSB1), COM3 (/dev/ttyUSB2), COM4 (/dev/ttyUSB3), "
              "COM5 (/dev/ttyUSB4), COM6 (/dev/ttyUSB5), COM7 (/dev/ttyUSB6), COM8 (/dev/ttyUSB7), COM9 (/dev/ttyUSB8), "
              "COM10 (/dev/ttyUSB9), /dev/ttyUSB10, /dev/ttyACM0, /dev/ttyS1, /dev/ttyAMA0; see qw735-write --list-ports\n"
              "exit 8\n"
              "no serial ports found\n"
              "Cannot open COM1: there is no serial device behind it\n"
              "qw735-write: no serial ports found; see qw735-write --list-ports\n"
              "exit 8\n");
}

// Names that come from whoever plugs a USB device or starts a process:
// by-id links and USB strings with escape sequences (ESC and the one-byte
// CSI, U+009B), a newline that would fake another port's line, bytes that
// are not UTF-8, two serial numbers that differ in such a byte only, and a
// holding process named likewise. The text shows each control character
// and stray byte as \xNN, and no line of its own; the JSON lists every link
// and keeps different bytes apart.
TEST(CommandLine, ListsEveryNameEscapedAndKeepsItsBytes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    QTemporaryDir dir;
    const QString script = QStringLiteral(R"sh(set -e
cd "$ROOT"; mkdir -p sys/class/tty dev/serial/by-id dev/serial/by-path
usb() { # name bus serial (printf format)
    mkdir -p sys/devices/usb1/$2/$2:1.0/$1 sys/class/tty/$1; ln -s ../../../devices/usb1/$2/$2:1.0/$1 sys/class/tty/$1/device
    echo 1209 >sys/devices/usb1/$2/idVendor; echo 7350 >sys/devices/usb1/$2/idProduct; printf "$3\n" >sys/devices/usb1/$2/serial
    touch dev/$1; }
usb ttyUSB0 1-1 'BW\37701'; usb ttyUSB1 1-2 'BW\37601'
printf '\033]0;owned\007Bench\033[2J\n' >sys/devices/usb1/1-1/manufacturer
printf 'Dual\nCOM9   /dev/ttyUSB9\n' >sys/devices/usb1/1-1/product
printf 'Caf\303\251 \\x41\n' >sys/devices/usb1/1-2/product
for name in 'usb-Evil_\033[2J_x' 'usb-Two\nCOM1-x' 'usb-BW\37701' 'usb-BW\37601' 'usb-Caf\303\251' 'usb-back\\xFF' 'usb-C1\302\2332J'; do
    ln -s ../../ttyUSB0 "dev/serial/by-id/$(printf "$name")"; done
ln -s ../../ttyUSB1 "dev/serial/by-path/$(printf 'pci-\377')"
mkdir -p sys/class/tty/console; : >sys/class/tty/console/active; : >consoles
ln -s "$(command -v sleep)" "$(printf 'sl\033[2J\377')"
touch dev/null; mount --bind /dev/null "$ROOT/dev/null"
mount --bind "$ROOT/consoles" /proc/consoles; mount --bind "$ROOT/sys" /sys; mount --bind "$ROOT/dev" /dev
"./$(printf 'sl\033[2J\377')" 60 3</dev/ttyUSB1 & holder=$!; echo "holder $holder"
shell=$(readlink /proc/$$/exe); while [ $(readlink /proc/$holder/exe) = $shell ]; do sleep 0.01; done
"$WRITE" --list-ports; echo "json"; "$WRITE" --list-ports --json; kill $holder
)sh");
    QDir(dir.path()).mkdir(QStringLiteral("machine"));
    const ProcessRun shell = RunWithMountsOfItsOwn(script, {QStringLiteral("ROOT=") + dir.filePath(QStringLiteral("machine"))});
    RunProcess({QStringLiteral("rm"), QStringLiteral("-rf"), dir.filePath(QStringLiteral("machine"))});  // names Qt cannot give back
    ASSERT_EQ(shell.status, 0) << shell.err.toStdString();
    const QString holder = shell.out.section(u'\n', 0, 0).section(u' ', 1);
    const QString text = shell.out.section(u'\n', 1).section(QStringLiteral("json\n"), 0, 0);
    EXPECT_EQ(text.toStdString(), QStringLiteral(
        "COM1   /dev/ttyUSB0\n"
        "       by-id     /dev/serial/by-id/usb-BW\\xFE01\n"
        "       by-id     /dev/serial/by-id/usb-BW\\xFF01\n"
        "       by-id     /dev/serial/by-id/usb-C1\\xC2\\x9B2J\n"
        "       by-id     /dev/serial/by-id/usb-Caf\u00e9\n"
        "       by-id     /dev/serial/by-id/usb-Evil_\\x1B[2J_x\n"
        "       by-id     /dev/serial/by-id/usb-Two\\x0ACOM1-x\n"
        "       by-id     /dev/serial/by-id/usb-back\\xFF\n"
        "       USB       1209:7350, \\x1B]0;owned\\x07Bench\\x1B[2J, Dual\\x0ACOM9   /dev/ttyUSB9, serial BW\\xFF01\n"
        "COM2   /dev/ttyUSB1\n"
        "       by-path   /dev/serial/by-path/pci-\\xFF\n"
        "       USB       1209:7350, Caf\u00e9 \\x41, serial BW\\xFE01\n"
        "       in use by process {holder} (sl\\x1B[2J\\xFF)\n").replace(QStringLiteral("{holder}"), holder).toStdString());

    // Nothing a terminal acts on, in the JSON either: control characters as \u escapes.
    for (const char16_t control : {u'\x1b', u'\x07', u'\x9b'})
        EXPECT_FALSE(shell.out.contains(QChar(control))) << int(control);
    const QJsonArray ports = QJsonDocument::fromJson(shell.out.section(QStringLiteral("json\n"), 1).toUtf8()).array();
    ASSERT_EQ(ports.size(), 2) << shell.out.toStdString();
    QStringList byId;
    for (const QJsonValue &link : ports[0][u"by_id"].toArray())
        byId << link.toString().section(u'/', 4);
    EXPECT_EQ(byId, QStringList({"usb-BW\\xFE01", "usb-BW\\xFF01", QStringLiteral("usb-C1\u009b2J"), QStringLiteral("usb-Caf\u00e9"),
                                 "usb-Evil_\x1b[2J_x", "usb-Two\nCOM1-x", "usb-back\\\\xFF"}));
    EXPECT_EQ(ports[0][u"serial_number"].toString(), "BW\\xFF01");
    EXPECT_EQ(ports[1][u"serial_number"].toString(), "BW\\xFE01");
    EXPECT_EQ(ports[0][u"manufacturer"].toString(), "\x1b]0;owned\aBench\x1b[2J");
    EXPECT_EQ(ports[1][u"product"].toString(), QStringLiteral("Caf\u00e9 \\\\x41"));
    EXPECT_EQ(ports[1][u"by_path"].toArray().first().toString(), "/dev/serial/by-path/pci-\\xFF");
    EXPECT_EQ(ports[1][u"in_use_by"].toArray().first()[u"command"].toString(), "sl\x1b[2J\\xFF");
}

// A gang write on a narrow terminal: every live line fits, long port
// names shortened in the middle. With TERM=dumb the same terminal gets the
// plain lines of a log, and no cursor movement.
TEST(CommandLine, FitsTheGangsLinesToTheTerminal)
{
    for (const char *term : {"xterm", "dumb"}) {
        SCOPED_TRACE(term);
        std::deque<FaultStage> stages;
        QStringList args = {QStringLiteral("--loader"), QString()};
        for (int i = 0; i < 2; ++i) {
            const FaultStage &stage = stages.emplace_back(FaultRowNamed("Healthy"));
            const QString link = stage.dir.filePath(QStringLiteral("usb-Bench_Works_Dual_UART_BW000%1-if00-port0").arg(i));
            ASSERT_TRUE(QFile::link(stage.device, link));
            args << link;
        }
        args[1] = stages[0].loader;
        ::setenv("TERM", term, 1);
        const WriterRun run = Writer(Args(args << stages[0].mot), Stdio::Terminal).Wait();
        ::unsetenv("TERM");
        EXPECT_EQ(run.status, 0);
        QString screen = run.err;
        screen.remove(QRegularExpression(QStringLiteral("\r|\x1b\\[K|\x1b\\[\\d+A")));
        const QStringList lines = screen.split(u'\n', Qt::SkipEmptyParts);
        const bool dumb = std::string_view(term) == "dumb";
        for (const QString &line : lines)
            EXPECT_TRUE(dumb || line.size() < 60) << line.toStdString();
        EXPECT_EQ(run.err.contains(u'\x1b'), !dumb);
        EXPECT_EQ(lines.last().contains(QStringLiteral("...")), !dumb) << lines.last().toStdString();
        EXPECT_TRUE(lines.last().endsWith(dumb ? QStringLiteral("ended: O.K.") : QStringLiteral("  O.K."))) << lines.last().toStdString();
    }
}

// The other programs, as a new user first meets them: the window program
// without a display, the benchmark asked for help, and a board that never
// synchronises, which ends (as a board whose write ended) once the writer
// gave up on it.
TEST(CommandLine, OtherProgramsAnswerAsTheySay)
{
    struct Row {
        const char *program;
        QStringList args;
        int status;
        const char *start;  // of stdout and stderr together
    };
    std::vector<Row> rows = {
        {QW735_BENCH_WIRE_PATH, {"--help"}, 0, "Usage: qw735-bench-wire"},
        {QW735_BENCH_WIRE_PATH, {"--bogus"}, 64, "qw735-bench-wire: --bogus is no image size in KiB (1..128)\nUsage:"},
        {QW735_SIM_PATH, {"-V"}, 0, "qw735-target-sim " QW735_VERSION "\n"},
    };
#ifdef QW735_WINDOW_PATH
    rows.push_back({QW735_WINDOW_PATH, {}, 1, "qw735: the window program needs a graphical session"});
    rows.push_back({QW735_WINDOW_PATH, {"-V"}, 0, "qw735 " QW735_VERSION "\n"});
#endif
    for (const Row &row : rows) {
        const ProcessRun run = RunProcess(QStringList{QStringLiteral("env"), QStringLiteral("-u"), QStringLiteral("DISPLAY"), QStringLiteral("-u"),
                                               QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("-u"), QStringLiteral("QT_QPA_PLATFORM"),
                                               QLatin1String(row.program)} + row.args);
        EXPECT_EQ(run.status, row.status) << row.program;
        EXPECT_TRUE((run.out + run.err).startsWith(QLatin1String(row.start))) << (run.out + run.err).toStdString();
    }

    QProcess board;
    board.start(QStringLiteral(QW735_SIM_PATH), {QStringLiteral("--no-sync")});
    ASSERT_TRUE(board.waitForReadyRead(10'000));
    const QString port = QString::fromUtf8(board.readLine()).trimmed();
    QTemporaryDir dir;
    const WriterRun run = RunWriter({QStringLiteral("--quiet"), QStringLiteral("--loader"), WriteFile(dir, QStringLiteral("l.bin"), "x"),
                                     port, WriteFile(dir, QStringLiteral("p.mot"), MatrixProgram)});
    EXPECT_EQ(run.out, QStringLiteral("Err 1\n"));
    ASSERT_TRUE(board.waitForFinished(10'000));
    EXPECT_EQ(board.exitCode(), 1);
    EXPECT_TRUE(board.readAllStandardError().startsWith("qw735-target-sim: write ended in phase sync;"));
}

// The simulated board's faults that are silence end in the writer's own
// time-out: the board keeps the line open until the writer has given up,
// instead of going away and ending the write as a lost port. Three boards
// at once, each costing its 3 s; each is stopped once its writer has ended.
TEST(CommandLine, SimulatedBoardsSilenceEndsInTheWritersTimeOut)
{
    const struct {
        QStringList fault;
        const char *message;
        int status;
    } rows[] = {
        {{"--echo-fault", "9:none"}, "Time Out Farm Err\n", 2},
        {{"--command-reply", "none"}, "Time Out S File Err\n", 5},
        {{"--request-fault", "3:none"}, "Time Out S File Err\n", 5},
    };
    QTemporaryDir dir;
    const QString loader = WriteFile(dir, QStringLiteral("l.bin"), TestLoader(MatrixLoaderSize));
    const QString mot = WriteFile(dir, QStringLiteral("p.mot"), MatrixProgram);
    std::deque<QProcess> boards;
    std::deque<Writer> writers;
    for (const auto &row : rows) {
        QProcess &board = boards.emplace_back();
        board.start(QStringLiteral(QW735_SIM_PATH), row.fault);
        ASSERT_TRUE(board.waitForReadyRead(10'000));
        const QString port = QString::fromUtf8(board.readLine()).trimmed();
        writers.emplace_back(Args({QStringLiteral("--quiet"), QStringLiteral("--loader"), loader, port, mot}));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].fault.join(u' ').toStdString());
        const WriterRun run = writers[i].Wait();
        EXPECT_EQ(run.out, QLatin1String(rows[i].message)) << run.err.toStdString();
        EXPECT_EQ(run.status, rows[i].status);
        boards[i].terminate();
        EXPECT_TRUE(boards[i].waitForFinished(10'000));
    }
}

// What bash offers after qw735-write: options, the ports the program itself
// lists (here a listing of its own: a Com name only where a device is behind
// it, never the console), the remote URLs however bash splits them at their
// colons, and the option values it knows (run where no file matches).
TEST(CommandLine, CompletesInBash)
{
    const std::pair<QStringList, const char *> rows[] = {
        {{"--loader-s"}, "--loader-start"},
        {{"--loader-start", ""}, "50 100 200 500 1000 3000"},
        {{"--bin"}, "--binary-at"},
        {{"--binary-at", ""}, ""},
        {{"--ig"}, "--ignore-checksums"},
        {{"--wa"}, "--wait-for-board"},
        {{"-"}, "--loader --loader-start --wait-for-board -q --quiet --report --trace --trace= --tls-ca --tls-cert --tls-key --boot-entry --release "
                "--sync-retries --list-sequences --serial-at --serial-format --serial-from --serial-over-data --job --make-job --auto --settle --count --info --binary-at "
                "--ignore-checksums --list-ports --json -h --help -V --version --"},
        {{"--serial-format", "u16"}, "u16le u16be"},
        {{"--serial-format", "a"}, "ascii:"},
        {{"--serial-from", ""}, "counter: list:"},
        {{"--serial-at", ""}, ""},
        {{"--ma"}, "--make-job"},
        {{"--settle", ""}, "200 500 1000 2000"},
        {{"COM"}, "COM1 COM2"},
        {{""}, "COM1 COM2 rfc2217:// rfc2217+tls://"},
        {{"/dev/"}, "/dev/ttyUSB0 /dev/serial/by-id/usb-Bench_Works_BW0001-if00-port0 /dev/ttyS1 /dev/ttyACM0"},
        {{"/dev/tty"}, "/dev/ttyUSB0 /dev/ttyS1 /dev/ttyACM0"},
        {{"rfc"}, "rfc2217:// rfc2217+tls://"},
        {{"rfc2217", ":"}, "//"},
        {{"rfc2217", ":", "//pi", ":", "40"}, ""},
        {{"--tls-c"}, "--tls-ca --tls-cert"},
        {{"-q", "--li"}, "--list-sequences --list-ports"},
    };
    QTemporaryDir empty;
    const QString listing = QStringLiteral(R"(qw735-write() { printf '%s\n' 'COM1   /dev/ttyUSB0' \
    '       by-id     /dev/serial/by-id/usb-Bench_Works_BW0001-if00-port0' '       USB       1209:7350, Bench Works' \
    'COM2   /dev/ttyS1' '-      /dev/ttyACM0' '-      /dev/ttyS0  (the system console)' '       by-path   /dev/serial/by-path/console'; })");
    for (const auto &[words, offered] : rows) {
        const QStringList command = {QStringLiteral("bash"), QStringLiteral("-c"),
                                     QStringLiteral(R"(source "$0"; %1; COMP_WORDS=(qw735-write "${@}"); COMP_CWORD=$#; _qw735_write 2>/dev/null; echo "${COMPREPLY[*]}")").arg(listing),
                                     QStringLiteral(QW735_SOURCE_DIR "/packaging/qw735-write.bash-completion")};
        EXPECT_EQ(RunProcess(command + words, empty.path()).out.trimmed(), QLatin1String(offered)) << words.join(u' ').toStdString();
    }
}

}  // namespace
}  // namespace qw735::test
