// Reading the machines file again while the service runs: only the machines that changed are
// affected.

#include <future>

#include "server_fixture.hpp"
#include "support/tempdir.hpp"

namespace ravesk::devserver::test {
namespace {

TEST_F(ServerTest, ReloadTouchesOnlyTheMachinesThatChanged) {
  ravesk::test::TempDir dir;
  const auto file = dir.file("machines");
  ravesk::test::writeFile(file, "stays tok-stays\ngoes tok-goes\n");
  Options opts;
  opts.machinesFile = file;
  start(opts);
  create("stays", "tok-stays", "keep");
  create("m1", "tok1", "fixed");
  auto stays = agent({host("keep")}, "stays", "tok-stays");
  auto fixed = agent({host("fixed")}, "m1", "tok1");
  auto goes = agent({}, "goes", "tok-goes");

  // A transfer of each remaining machine is in flight while the file is read again.
  auto keepVisit = std::async(std::launch::async, [this] { return visit("keep", "/big"); });
  auto fixedVisit = std::async(std::launch::async, [this] { return visit("fixed", "/big"); });
  const auto keepReq = stays->nextNonPing();
  const auto fixedReq = fixed->nextNonPing();
  ASSERT_TRUE(keepReq && keepReq->HTTPRequest && fixedReq && fixedReq->HTTPRequest);

  ravesk::test::writeFile(file, "stays tok-stays\ncomes tok-comes\n");
  server_->reloadMachines();
  waitForEvents("reloaded " + file + "; machines: m1 m2 stays comes", 1);

  const auto closed = goes->waitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, std::make_pair(4401, std::string("the machine's token is no longer valid")));
  auto comes = agent({}, "comes", "tok-comes");  // waits for its " connected; " line

  const std::string body(1 << 20, 'x');
  stays->respond(keepReq->HTTPRequest->RequestID, 200, {}, body);
  fixed->respond(fixedReq->HTTPRequest->RequestID, 200, {}, body);
  for (auto* visitor : {&keepVisit, &fixedVisit}) {
    const auto got = visitor->get();
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
    EXPECT_TRUE(got.body == body) << got.body.size() << " bytes";
  }
  // Their connections were never interrupted: the next request goes over the same ones.
  EXPECT_FALSE(stays->waitClosed(50ms));
  EXPECT_FALSE(fixed->waitClosed(50ms));
  sync(*stays, "keep");
  sync(*fixed, "fixed");
  EXPECT_EQ(countEvents(" disconnected: "), 1u);  // `goes`, and nobody else
}

}  // namespace
}  // namespace ravesk::devserver::test
