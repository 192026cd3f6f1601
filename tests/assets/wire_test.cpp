// The wire between the reading process and the importing one: bulk arrays
// through a shared room give the same document as through the pipe, and a
// piece description that does not fit the room is refused.
#include "host_ids.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace assetimport;
using namespace assetimport::detail;

// A mesh of a few megabytes: more pieces than a two-slot room has slots.
struct Mesh {
  std::vector<Vector> points;
  std::vector<Polygon> polygons;
  std::vector<Vector32> normals;
  Mesh() {
    // The values change with the index, so a piece that is lost, repeated or put in the wrong
    // place shows in the comparison. At three doubles a point, these alone take 4.8 MB.
    for (int i = 0; i < 200000; ++i)
      points.push_back({double(i), 0.5 * i, -1.0 * i});
    // The last polygon reaches corner 150002, still within the 200000 points.
    for (int i = 0; i < 150000; ++i)
      polygons.push_back({i, i + 1, i + 2, i + 3});
    // Four normals for each polygon, one per corner.
    for (int i = 0; i < 4 * 150000; ++i)
      normals.push_back({float(i), 1.0f, -0.25f * float(i)});
  }
};

// Sends the mesh as one object. The object comes first because its id addresses the later calls,
// and finish comes last to end the stream.
void send(PipeSink &out, const Mesh &mesh) {
  const NodeId o = out.object(hostapi::kObjectPolygon, "grid", 0);
  out.reserve(o, 0, mesh.points.size(), mesh.polygons.size(), true);
  out.appendPoints(o, mesh.points.data(), mesh.points.size());
  out.appendPolygons(o, mesh.polygons.data(), mesh.polygons.size());
  out.appendNormals(o, mesh.normals.data(), mesh.normals.size());
  out.finish(ImportStats{});
}

// Decodes the stream into the document with a deadline 30 seconds ahead. The statistics are
// dropped, since the tests look at the returned flags and the document.
Received receiveAll(int fd, memhost::MemDocument &doc, const SharedRoom &room) {
  DocumentSink sink(doc, {});
  ImportStats stats;
  return receive(fd, sink, stats, std::chrono::steady_clock::now() + std::chrono::seconds(30), 1.0,
                 {}, room);
}

TEST(Wire, ArraysThroughASharedRoomGiveTheDocumentThePipeGives) {
  const Mesh mesh;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared room" : "pipe");
    // Left as constructed, the two rooms mean that there is none, and the arrays travel through
    // the pipe.
    SharedRoom sender, receiver;
    if (shared) {
      ASSERT_TRUE(makeSharedRoom(2, sender, receiver));
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The sender needs its own thread: a pipe holds far less than this mesh, so a write would
    // block for good if the same thread were to read afterwards.
    std::thread reader([&] {
      PipeSink out(fds[1], sender);
      send(out, mesh);
      // Flushed while the descriptor is still open, so that buffered bytes get out before the
      // close.
      out.flush();
      ::close(fds[1]);
    });
    memhost::MemDocument doc;
    const Received got = receiveAll(fds[0], doc, receiver);
    // Joined before the rooms are released, because the thread writes through the sender's one.
    reader.join();
    ::close(fds[0]);
    releaseSharedRoom(sender, false);
    releaseSharedRoom(receiver, true);
    ASSERT_TRUE(got.finished);
    ASSERT_EQ(doc.objects().size(), 1u);
    const memhost::MemObject &o = *doc.objects()[0];
    EXPECT_TRUE(o.pointData() == mesh.points);
    // The sizes must agree before memcmp runs, or it could read past the shorter array; hence
    // ASSERT here and for the normals.
    ASSERT_EQ(o.polygonData().size(), mesh.polygons.size());
    EXPECT_EQ(std::memcmp(o.polygonData().data(), mesh.polygons.data(),
                          mesh.polygons.size() * sizeof(Polygon)),
              0);
    ASSERT_EQ(o.cornerNormalData().size(), mesh.normals.size());
    EXPECT_EQ(std::memcmp(o.cornerNormalData().data(), mesh.normals.data(),
                          mesh.normals.size() * sizeof(Vector32)),
              0);
  }
}

// The bytes of a piece description: the shared-piece code, the array's
// message code, node, count and offset.
std::vector<char> description(std::uint8_t array, std::uint32_t node, std::uint64_t count,
                              std::uint64_t offset) {
  // The fields are packed without padding at offsets 0, 1, 2, 6 and 14, 22 bytes in all. They are
  // copied with memcpy, as most of the wide ones are not aligned.
  std::vector<char> b(1 + 1 + 4 + 8 + 8);
  b[0] = char(103);
  b[1] = char(array);
  std::memcpy(&b[2], &node, 4);
  std::memcpy(&b[6], &count, 8);
  std::memcpy(&b[14], &offset, 8);
  return b;
}

TEST(Wire, PieceDescriptionsAreCheckedAgainstTheRoom) {
  // A room of one slot whose first point is (1, 2, 3).
  SharedRoom sender, room;
  ASSERT_TRUE(makeSharedRoom(1, sender, room));
  // Only the receiving side is used from here on; the test itself puts the point into that side's
  // memory, in place of a sender.
  releaseSharedRoom(sender, false);
  const Vector first{1, 2, 3};
  std::memcpy(room.base, &first, sizeof first);
  constexpr std::uint8_t kPoints = 16, kPolygons = 17, kSetInt = 7;
  // Whole points that fit one piece; the division rounds down.
  const std::uint64_t perPiece = kPiece / sizeof(Vector);
  struct Case {
    const char *what;
    std::vector<char> bytes;
    bool shared; // a room is given to the decoder
    bool sound;
  };
  // Takes three bytes off the end, so 22 become 19 and the stream stops inside the offset.
  auto cut = [](std::vector<char> b) {
    b.resize(b.size() - 3);
    return b;
  };
  // Traced at 24 bytes a point: two points at kPiece - 24 end 24 bytes past the single slot, and a
  // count of 2^61 - 1 gives a byte size beyond 64 bits. Such a product must not wrap round into a
  // size that seems to fit.
  const Case cases[] = {
      {"a point at the room's start", description(kPoints, 1, 1, 0), true, true},
      {"a whole slot of points", description(kPoints, 1, perPiece, 0), true, true},
      {"no room to read from", description(kPoints, 1, 1, 0), false, false},
      {"offset past the room", description(kPoints, 1, 1, kPiece + 8), true, false},
      {"a piece running over the room's end", description(kPoints, 1, 2, kPiece - 24), true, false},
      {"a count past a piece", description(kPoints, 1, perPiece + 1, 0), true, false},
      {"a count whose bytes overflow", description(kPoints, 1, ~std::uint64_t(0) / 8, 0), true,
       false},
      {"an offset not aligned for the elements", description(kPolygons, 1, 1, 2), true, false},
      {"not an array's code", description(kSetInt, 1, 1, 0), true, false},
      {"cut short", cut(description(kPoints, 1, 1, 0)), true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A memory file takes the place of the pipe, so one thread can write the whole stream, seek
    // back to the start and then read it.
    const int fd = ::memfd_create("wire", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      PipeSink out(fd);
      out.object(hostapi::kObjectPolygon, "grid", 0);
      // The object must be in the file before the raw description is written behind it, as the
      // description refers to a node.
      out.flush();
    }
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    // Only a sound stream gets its end message; the others are expected to be given up at the
    // description.
    if (c.sound) {
      PipeSink out(fd);
      out.finish(ImportStats{});
    }
    ::lseek(fd, 0, SEEK_SET);
    memhost::MemDocument doc;
    const Received got = receiveAll(fd, doc, c.shared ? room : SharedRoom{});
    ::close(fd);
    EXPECT_EQ(got.finished, c.sound);
    EXPECT_EQ(got.malformed, !c.sound);
    if (c.sound) {
      ASSERT_EQ(doc.objects().size(), 1u);
      ASSERT_FALSE(doc.objects()[0]->pointData().empty());
      // The values come from the room, since the stream itself carried only the description.
      EXPECT_EQ(doc.objects()[0]->pointData()[0].x, 1.0);
      EXPECT_EQ(doc.objects()[0]->pointData()[0].z, 3.0);
    }
  }
  releaseSharedRoom(room, true);
}

} // namespace
