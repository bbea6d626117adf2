// The Windows process table backend on tables of the test's own making, and the system's
// tables for what wine 8.0 does give.
#include "mc-core/platform/proctable-win32.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/helpers.h"
#include "mc-core/platform/process.h"
#include "tests/support/support.h"

namespace qm {
namespace {

// A TCP table as GetExtendedTcpTable lays it out: a count, then the rows.
template <class Table, class Row>
std::vector<unsigned char> table_of(const std::vector<Row>& rows) {
  // The Windows structs declare their row array with one element, so the buffer has room for at
  // least one row: even an empty table then covers a whole Table object. Five rows take the offset
  // of the array plus five row sizes. The vector starts zeroed.
  std::vector<unsigned char> buffer(offsetof(Table, table) + sizeof(Row) * std::max<size_t>(rows.size(), 1));
  auto* table = reinterpret_cast<Table*>(buffer.data());
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) table->table[i] = rows[i];
  return buffer;
}

// Port 51234 is 0xC822; on a little-endian machine htons stores it as 0x22C8, which reads as 8904
// if it is not swapped back.
MIB_TCPROW_OWNER_PID v4_row(DWORD state, uint16_t port, DWORD owner) {
  MIB_TCPROW_OWNER_PID row{};
  row.dwState = state;
  row.dwLocalAddr = htonl(INADDR_LOOPBACK);
  row.dwLocalPort = htons(port);  // network order in the low 16 bits
  row.dwOwningPid = owner;
  return row;
}

// The local address stays zero, the IPv6 "any" address; the checks here look at state, port and
// owner alone.
MIB_TCP6ROW_OWNER_PID v6_row(DWORD state, uint16_t port, DWORD owner) {
  MIB_TCP6ROW_OWNER_PID row{};
  row.dwState = state;
  row.dwLocalPort = htons(port);
  row.dwOwningPid = owner;
  return row;
}

TEST(WindowsProcessTable, JoinsJavaProcessesAndTheirListeningPorts) {
  // The whole image name has to match, whatever its case: javaws.exe, a bare "java" and a name
  // with a trailing space are left out.
  std::vector<platform::ProcessRow> processes = {{4, "System"},        {1200, "javaw.exe"}, {1300, "JAVA.EXE"},
                                                 {1400, "javaws.exe"}, {1500, "java"},      {1600, "Java.exe "}};
  EXPECT_EQ(platform::java_ids_among(processes), (std::set<uint32_t>{1200, 1300}));

  // Five rows, one of them an established connection, so four listening rows are expected below.
  // Port 135 belongs to process 4 and has to drop out when the Java owners are asked for.
  auto v4 = table_of<MIB_TCPTABLE_OWNER_PID>(std::vector<MIB_TCPROW_OWNER_PID>{
      v4_row(MIB_TCP_STATE_LISTEN, 51234, 1200), v4_row(MIB_TCP_STATE_ESTAB, 51235, 1200),
      v4_row(MIB_TCP_STATE_LISTEN, 25565, 1300), v4_row(MIB_TCP_STATE_LISTEN, 135, 4),
      v4_row(MIB_TCP_STATE_LISTEN, 65535, 1200)});
  // Process 1200 listens on 51234 here as well as in the v4 table; the resulting set holds the
  // port once. The row in TIME_WAIT is not a listener.
  auto v6 = table_of<MIB_TCP6TABLE_OWNER_PID>(std::vector<MIB_TCP6ROW_OWNER_PID>{
      v6_row(MIB_TCP_STATE_LISTEN, 51234, 1200), v6_row(MIB_TCP_STATE_LISTEN, 40000, 1300),
      v6_row(MIB_TCP_STATE_TIME_WAIT, 40001, 1300)});
  std::vector<platform::ListeningRow> rows =
      platform::listening_rows(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data()));
  ASSERT_EQ(rows.size(), 4u) << "only the listening rows";
  EXPECT_EQ(rows[0].port, 51234) << "the port is read in network order";
  for (const auto& row : platform::listening_rows(*reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data())))
    rows.push_back(row);
  EXPECT_EQ(platform::ports_owned_by(rows, {1200, 1300}), (std::set<uint16_t>{25565, 40000, 51234, 65535}));
  EXPECT_EQ(platform::ports_owned_by(rows, {1300}), (std::set<uint16_t>{25565, 40000}));
  EXPECT_TRUE(platform::ports_owned_by(rows, {}).empty());
  // The buffer still has room for one zeroed row, so the reader must go by dwNumEntries, which is
  // 0.
  auto none = table_of<MIB_TCPTABLE_OWNER_PID>(std::vector<MIB_TCPROW_OWNER_PID>{});
  EXPECT_TRUE(platform::listening_rows(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(none.data())).empty());
}

// The tables are read first; only a table that cannot be read sends for tasklist or netstat.
TEST(WindowsProcessTable, TheTextOfTheToolsStandsInForATableThatCannotBeRead) {
  std::vector<std::string> started;
  // Stands in for starting the tools: it notes each program in order and returns fixed output.
  // Only the tasklist call filtered on javaw.exe gets a row; any other gets empty text.
  ToolRunner run = [&](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
    started.push_back(program);
    if (program == "netstat") return "  TCP    0.0.0.0:25565   0.0.0.0:0   LISTENING   7\r\n";
    if (args[1] == "IMAGENAME eq javaw.exe") return "\"javaw.exe\",\"7\",\"Console\",\"1\",\"1 K\"\r\n";
    return "";
  };
  // The tables name process 9 and the tools process 7, so each answer shows which source it came
  // from.
  std::vector<platform::ProcessRow> processes = {{9, "java.exe"}};
  std::vector<platform::ListeningRow> sockets = {{9, 40000}};
  EXPECT_EQ(platform::java_ids_from(processes, run), (std::set<uint32_t>{9}));
  EXPECT_EQ(platform::ports_from(sockets, {9}, run), (std::set<uint16_t>{40000}));
  EXPECT_TRUE(started.empty()) << "no tool is started while the tables can be read";
  EXPECT_EQ(platform::java_ids_from(std::nullopt, run), (std::set<uint32_t>{7}));
  EXPECT_EQ(platform::ports_from(std::nullopt, {7}, run), (std::set<uint16_t>{25565}));
  // Two tasklist runs for the process ids and one netstat run for the ports, in the order of the
  // two calls above.
  EXPECT_EQ(started, (std::vector<std::string>{"tasklist", "tasklist", "netstat"}));
}

TEST(WindowsProcessTable, TheSystemTablesListThisProgramAndItsSocket) {
  auto processes = platform::process_snapshot();
  ASSERT_TRUE(processes);
  bool found = false;
  for (const auto& p : *processes)
    if (p.id == static_cast<uint32_t>(test::process_id_of_self())) {
      found = true;
      // The name is fixed here, so it has to change together with the name of the test executable.
      EXPECT_EQ(p.image, "platform_tests.exe");
    }
  EXPECT_TRUE(found) << "the snapshot holds this program";

  // Has to stay open while listening_sockets() takes its look, or the port would not be in the
  // table.
  test::Listener listener;
  ASSERT_TRUE(listener.ok());
  auto sockets = platform::listening_sockets();
  ASSERT_TRUE(sockets);
  // Points into *sockets, so that list must stay unchanged while the pointer is in use.
  const platform::ListeningRow* ours = nullptr;
  for (const auto& row : *sockets)
    if (row.port == listener.port()) ours = &row;
  ASSERT_NE(ours, nullptr) << "the listening socket is in the table";
  if (test::under_wine())
    GTEST_SKIP() << "wine 8.0 gives every socket in the TCP table the owner process 0 (fixed in wine 9.17)";
  EXPECT_EQ(ours->owner, static_cast<uint32_t>(test::process_id_of_self()));
}

// One foreign owner outweighs everything else, then an owner of 0 makes the answer unknown, and
// only then does the port count as this account's. So 43000, with owners 0 and 1300, is another
// account's, while 42000, with 0 and 1200, is unknown. A port without a row is nobody's.
TEST(WindowsProcessTable, APortCountsAsThePlayersOnlyWhenEveryOwnerRunsAsThisUser) {
  const std::vector<platform::ListeningRow> rows = {{1200, 25565}, {1200, 40000}, {1300, 40000}, {1300, 41000},
                                                    {0, 42000},    {1200, 42000}, {0, 43000},    {1300, 43000}};
  // Takes the place of the question to the system, so the outcome does not depend on which
  // processes are running.
  auto own = [](uint32_t id) { return id == 1200; };  // 1300 is another account's
  struct Case {
    uint16_t port;
    platform::PortHolder holder;
  } cases[] = {
      {25565, platform::PortHolder::this_account},
      {40000, platform::PortHolder::another_account},  // a second listener of another account's
      {41000, platform::PortHolder::another_account},
      {42000, platform::PortHolder::unknown},  // a row that names no process
      {43000, platform::PortHolder::another_account},
      {44000, platform::PortHolder::nobody},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::holder_among(rows, c.port, own), c.holder) << c.port;
}

TEST(WindowsProcessTable, TheTokensUserTellsThisUsersProcesses) {
  EXPECT_TRUE(platform::runs_as_this_user(static_cast<uint32_t>(test::process_id_of_self())));
  // A second process, so that the answer does not rest on a process asking about itself.
  auto child = platform::start_process({test::self(), test::helper_args({"linger"})});
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(platform::runs_as_this_user(static_cast<uint32_t>(child->id()))) << "a child runs as its parent's user";
  (void)child->terminate();
  (void)child->wait();
  EXPECT_FALSE(platform::runs_as_this_user(0)) << "no process to ask";
}

}  // namespace
}  // namespace qm
