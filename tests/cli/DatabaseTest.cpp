// SPDX-License-Identifier: GPL-2.0-or-later
// Records and numbers in the line's database: a PostgreSQL server of the
// test's own, written to by qw735-write through simulated boards.
#include "tests/support/FaultMatrix.h"
#include "tests/support/HostFixture.h"
#include "tests/support/PgServer.h"
#include "tests/support/Process.h"
#include "tests/support/Ser2netServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <thread>
#include <optional>

namespace qw735::test {
namespace {

ProcessRun Write(const QStringList &args)
{
    return Process(Args(QStringList{QStringLiteral(QW735_WRITE_PATH)} + args)).Wait();
}

// A spool of the test's own: the writer's state folder.
struct Spool {
    QTemporaryDir state;
    Spool() { qputenv("XDG_STATE_HOME", QFile::encodeName(state.path())); }
    ~Spool() { qunsetenv("XDG_STATE_HOME"); }
    QString File() const { return state.filePath(QStringLiteral("qw735/spool/records.jsonl")); }
    QList<QByteArray> Split() const
    {
        QList<QByteArray> lines;
        for (const QByteArray &line : ReadFile(File()).split('\n'))
            if (!line.isEmpty())
                lines << line;
        return lines;
    }
};

// `count` healthy boards, and the writer's arguments for them with `extra`.
struct Gang {
    std::deque<FaultStage> stages;
    QStringList ports;
    explicit Gang(int count)
    {
        for (int i = 0; i < count; ++i)
            ports << stages.emplace_back(FaultRowNamed("Healthy")).device;
    }
    QStringList Args(const QStringList &extra) const
    {
        return QStringList{QStringLiteral("-q"), QStringLiteral("--loader"), stages[0].loader} + extra + ports + QStringList{stages[0].mot};
    }
    bool NoneHeardAByte() const
    {
        return std::ranges::all_of(stages, [](const FaultStage &stage) { return stage.board.Received().empty(); });
    }
};

std::string Int(const std::string &text)
{
    std::string digits;
    for (const char c : text)
        if (c != '\n')
            digits += c;
    return digits;
}

// The server's URL, its table and sequence made.
QString Initialized(const PgServer &server)
{
    const QString url = QString::fromStdString(server.Url());
    const ProcessRun init = Write({QStringLiteral("--init-database"), url});
    EXPECT_EQ(init.status, 0) << init.err.toStdString();
    return url;
}

const QString SpoolAdvice = QStringLiteral("sent at the next run or by qw735-write --send-records");

// Every board's record arrives as a row whose columns are the record's
// fields, with the station and a write id; a server that is down takes
// nothing and loses nothing: the records wait in the spool and are sent once
// by --send-records, whatever the number of times it runs.
TEST(Database, KeepsEveryRecordAsARowOrInTheSpool)
{
    QW735_PG_SERVER(server);
    const Spool spool;
    const QString url = QString::fromStdString(server.Url());
    for (int run = 0; run < 2; ++run) {  // safe to run again
        const ProcessRun init = Write({QStringLiteral("--init-database"), url});
        ASSERT_EQ(init.status, 0) << init.err.toStdString();
        EXPECT_EQ(init.out, QStringLiteral("the database %1 holds the records' table and the sequence\n").arg(url));
        EXPECT_EQ(init.err, QString());
    }

    const Gang sent(4);
    const ProcessRun direct = Write(sent.Args({QStringLiteral("--report"), url}));
    EXPECT_EQ(direct.status, 0) << direct.err.toStdString();
    EXPECT_EQ(direct.err, QString());
    EXPECT_FALSE(QFile::exists(spool.File()));
    EXPECT_EQ(Int(server.Query("SELECT count(DISTINCT write_id) FROM qw735_records WHERE exit_status = 0 AND message = 'O.K.' AND station = '"
                               + QSysInfo::machineHostName().toStdString() + "'")),
              "4");

    server.Stop();
    const Gang spooled(3);
    const ProcessRun away = Write(spooled.Args({QStringLiteral("--report"), url}));
    EXPECT_EQ(away.status, 0) << away.err.toStdString();
    EXPECT_TRUE(away.err.startsWith(QStringLiteral("qw735-write: cannot reach the database %1: ").arg(url))) << away.err.toStdString();
    EXPECT_TRUE(away.err.endsWith(QStringLiteral("; the records are kept in the spool %1 until it can be reached\n").arg(spool.File())))
        << away.err.toStdString();
    const QList<QByteArray> lines = spool.Split();
    ASSERT_EQ(lines.size(), 3);

    const ProcessRun early = Write({QStringLiteral("--send-records"), url});
    EXPECT_EQ(early.status, 75);
    EXPECT_EQ(spool.Split(), lines);
    server.Start();
    const ProcessRun send = Write({QStringLiteral("--send-records"), url});
    EXPECT_EQ(send.status, 0) << send.err.toStdString();
    EXPECT_EQ(send.out, QStringLiteral("3 records sent to the database %1\n").arg(url));
    const ProcessRun again = Write({QStringLiteral("--send-records"), url});
    EXPECT_EQ(again.out, QStringLiteral("0 records sent to the database %1\n").arg(url));
    EXPECT_EQ(Int(server.Query("SELECT count(*) FROM qw735_records")), "7");

    // Each row is its record: every field in a column of its name, equal.
    const std::string columns = server.Query("SELECT string_agg(column_name, ',') FROM information_schema.columns WHERE table_name = 'qw735_records'");
    for (const QByteArray &line : lines) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        for (const QString &key : record.keys())
            EXPECT_NE(columns.find(key.toStdString()), std::string::npos) << key.toStdString();
        QByteArray quoted = line;
        quoted.replace('\'', "''");
        EXPECT_EQ(Int(server.Query("SELECT count(*) FROM qw735_records r WHERE r.record = '" + quoted.toStdString() + "'::jsonb AND r IS NOT DISTINCT "
                                   "FROM jsonb_populate_record(NULL::qw735_records, '" + quoted.toStdString() + "'::jsonb || jsonb_build_object('record', '"
                                   + quoted.toStdString() + "'::jsonb))")),
                  "1")
            << line.toStdString();
    }
}

// A row the server refuses stays in the spool, said with the board's port;
// a lock held on the table delays no write: the record waits in the spool
// and arrives once the lock has gone.
TEST(Database, SpoolsWhatTheServerRefusesOrHoldsUp)
{
    QW735_PG_SERVER(server);
    const Spool spool;
    const QString url = Initialized(server);
    server.Query("ALTER TABLE qw735_records ADD CONSTRAINT no_boards CHECK (bytes_sent < 0)");
    const Gang refused(1);
    const ProcessRun run = Write(refused.Args({QStringLiteral("--report"), url}));
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(run.err, QStringLiteral("qw735-write: the record of %1 was not taken: the database %2 refused it: new row for relation "
                                      "\"qw735_records\" violates check constraint \"no_boards\"; the record is kept in the spool %3 and %4\n")
                           .arg(refused.ports[0], url, spool.File(), SpoolAdvice));
    EXPECT_EQ(spool.Split().size(), 1);
    server.Query("ALTER TABLE qw735_records DROP CONSTRAINT no_boards");

    // The lock is held by a session that outlives the write.
    Process holder(Args({QString::fromStdString(PgServer::BinDir() + "/psql"), QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-d"), url,
                         QStringLiteral("-c"), QStringLiteral("BEGIN; LOCK TABLE qw735_records IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60)")}));
    for (int i = 0; i < 100 && Int(server.Query("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND relation = "
                                                "'qw735_records'::regclass")) != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Gang held(2);
    const ProcessRun slow = Write(held.Args({QStringLiteral("--report"), url}));
    EXPECT_EQ(slow.status, 0) << slow.err.toStdString();
    EXPECT_EQ(slow.err, QStringLiteral("qw735-write: the database %1 was too slow: canceling statement due to lock timeout; the record is kept in "
                                       "the spool %2 and %3\n")
                            .arg(url, spool.File(), SpoolAdvice));
    // The refused record went first, again refused, and the two held up.
    EXPECT_EQ(spool.Split().size(), 3);
    EXPECT_EQ(::kill(holder.Pid(), 0), 0) << "the lock was let go before the write ended";
    ::kill(holder.Pid(), SIGTERM);
    server.Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' AND pid <> pg_backend_pid()");
    const ProcessRun send = Write({QStringLiteral("--send-records"), url});
    EXPECT_EQ(send.status, 0) << send.err.toStdString();
    EXPECT_EQ(Int(server.Query("SELECT count(*) FROM qw735_records")), "3");
}

// A station the server will not have is told so before any board hears a
// byte: a wrong password, a server certificate nobody here trusts, and a
// password in the URL, which is refused unread. Trusted, it writes over TLS.
TEST(Database, RefusesBeforeAnyBoardWhatTheServerWillNotTake)
{
    const TestCertificates &certificates = TestCertificates::Shared();
    QW735_PG_SERVER(server, PgServer::Options{"right", certificates.Crt("server"), certificates.Key("server")});
    const Spool spool;
    const QString url = QString::fromStdString(server.Url());
    const QString passwords = spool.state.filePath(QStringLiteral("pgpass"));
    QFile file(passwords);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("127.0.0.1:%1:line:qw735:wrong\n").arg(server.Port()).toLatin1());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    qputenv("PGPASSFILE", QFile::encodeName(passwords));

    const QString trusted = url + QStringLiteral("?sslmode=verify-full&sslrootcert=") + QString::fromStdString(certificates.Crt("ca"));
    const QString untrusted = url + QStringLiteral("?sslmode=verify-full&sslrootcert=") + QString::fromStdString(certificates.Crt("other-ca"));
    const struct {
        const char *name;
        QString url;
        QString told;
    } rows[] = {
        {"wrong password", trusted, QStringLiteral("qw735-write: the database %1 refused the station: ").arg(trusted)},
        {"untrusted certificate", untrusted, QStringLiteral("qw735-write: the database %1 refused the station: ").arg(untrusted)},
        {"password in the URL", QStringLiteral("postgresql://qw735:right@127.0.0.1:%1/line").arg(server.Port()),
         QStringLiteral("qw735-write: the database URL postgresql://qw735:***@127.0.0.1:%1/line holds a password").arg(server.Port())},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Gang gang(1);
        const ProcessRun run = Write(gang.Args({QStringLiteral("--report"), row.url}));
        EXPECT_EQ(run.status, 64);
        EXPECT_TRUE(run.err.startsWith(row.told)) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("right")));
        EXPECT_TRUE(gang.NoneHeardAByte());
    }

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("127.0.0.1:%1:line:qw735:right\n").arg(server.Port()).toLatin1());
    file.close();
    ASSERT_EQ(Write({QStringLiteral("--init-database"), trusted}).status, 0);
    const Gang gang(1);
    const ProcessRun run = Write(gang.Args({QStringLiteral("--report"), trusted}));
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(Int(server.Query("SELECT count(*) FROM qw735_records")), "1");
    qunsetenv("PGPASSFILE");
}

// Writers of eight boards each, all at once against one server, take
// their numbers from one sequence and record every board: each record there
// once, each number given once. Two writers, and the soak of ten.
class DatabaseWriters : public ::testing::TestWithParam<int> {};

TEST_P(DatabaseWriters, RecordEveryBoardOnceWithANumberOfItsOwn)
{
    QW735_PG_SERVER(server);
    const Spool spool;
    const QString url = Initialized(server);
    server.Query("ALTER SEQUENCE qw735_serial RESTART WITH 5000");
    const QStringList numbering{QStringLiteral("--serial-at"), QStringLiteral("0x100"), QStringLiteral("--serial-format"), QStringLiteral("ascii:8"),
                                QStringLiteral("--serial-from"), url + QStringLiteral("?sequence=qw735_serial"), QStringLiteral("--report"), url};
    // --info shows the next number and takes none: the first board still gets it.
    const Gang gang(1);
    const ProcessRun info = Write(QStringList{QStringLiteral("--info"), QStringLiteral("--json")} + numbering.first(6) + QStringList{gang.stages[0].mot});
    EXPECT_EQ(QJsonDocument::fromJson(info.out.toUtf8()).object()[u"serial"].toObject()[u"next"].toString(), QStringLiteral("00005000"))
        << info.err.toStdString();
    const int writerCount = GetParam();
    std::deque<Gang> gangs;
    std::deque<Process> writers;
    for (int w = 0; w < writerCount; ++w)
        writers.emplace_back(Args(QStringList{QStringLiteral(QW735_WRITE_PATH)} + gangs.emplace_back(8).Args(numbering)));
    for (Process &writer : writers) {
        const ProcessRun run = writer.Wait();
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        EXPECT_EQ(run.err, QString());
    }
    const int boards = writerCount * 8;
    EXPECT_EQ(Int(server.Query("SELECT count(*) || ' ' || count(DISTINCT port) || ' ' || count(DISTINCT serial) || ' ' || min(serial) || ' ' || "
                               "max(serial) FROM qw735_records")),
              std::to_string(boards) + " " + std::to_string(boards) + " " + std::to_string(boards) + " 00005000 " +
                  QStringLiteral("%1").arg(5000 + boards - 1, 8, 10, QChar(u'0')).toStdString());
    for (const Gang &gang : gangs)
        for (const FaultStage &stage : gang.stages) {
            const std::vector<std::uint8_t> image = stage.board.LastWrite().image;
            ASSERT_GE(image.size(), 0x108u);
            const std::string serial(reinterpret_cast<const char *>(image.data()) + 0x100, 8);
            EXPECT_EQ(Int(server.Query("SELECT count(*) FROM qw735_records WHERE serial = '" + serial + "' AND port = '" + stage.device.toStdString() + "'")),
                      "1");
        }
}

INSTANTIATE_TEST_SUITE_P(Database, DatabaseWriters, ::testing::Values(2, 10), [](const auto &info) {
    return std::to_string(info.param) + "Writers";
});

// The server stopped while a gang is being written: the records sent before
// stay, those after wait in the spool, and once it is back each board has
// one row.
TEST(Database, LosesNoRecordWhenTheServerStopsMidGang)
{
    QW735_PG_SERVER(server);
    const Spool spool;
    const QString url = Initialized(server);
    std::deque<FaultStage> stages;
    QStringList ports;
    for (const char *name : {"Healthy", "Healthy", "Healthy", "Healthy", "RepliesLate16ms", "RepliesLate16ms", "RepliesLate16ms", "RepliesLate16ms"})
        ports << stages.emplace_back(FaultRowNamed(name)).device;
    Process writer(Args(QStringList{QStringLiteral(QW735_WRITE_PATH), QStringLiteral("-q"), QStringLiteral("--report"), url, QStringLiteral("--loader"),
                                    stages[0].loader} + ports + QStringList{stages[0].mot}));
    for (int i = 0; i < 400 && Int(server.Query("SELECT count(*) FROM qw735_records")) != "4"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_FALSE(stages[4].board.LastWrite().completed) << "the slow boards were done before the server stopped";
    server.Stop();
    const ProcessRun run = writer.Wait();
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(SpoolAdvice)) << run.err.toStdString();
    EXPECT_EQ(spool.Split().size(), 4);
    server.Start();
    EXPECT_EQ(Write({QStringLiteral("--send-records"), url}).status, 0);
    EXPECT_EQ(Int(server.Query("SELECT count(*) || ' ' || count(DISTINCT port) FROM qw735_records")), "8 8");
}

}  // namespace
}  // namespace qw735::test
