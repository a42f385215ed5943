// The metronome icon: its mapped geometry at the sizes where rounding decides, the painted
// image (layering, and nothing outside the shapes), the ICO file as an independent decoder reads
// it, and the run's icon file in the temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QProcess>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ui/icon.h"
#include "ui/icon_file.h"

namespace korvane {

namespace icon {
void PrintTo(const Point& p, std::ostream* os) {
  *os << "(" << p.x << ", " << p.y << ")";
}
void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "rgba(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}
}  // namespace icon

namespace {

using icon::Point;
using icon::Rgba;
namespace fs = std::filesystem;

// ---- geometry ----

TEST(IconGeometry, WidthsAndRadiiAtEverySize) {
  struct Case {
    int size, outline, tick, pivot, rod, weight, tip;
  };
  const Case cases[] = {
      {16, 1, 1, 1, 1, 1, 1}, {32, 1, 1, 1, 1, 2, 1},    {48, 1, 1, 2, 2, 4, 2},
      {64, 2, 1, 2, 2, 5, 2}, {256, 6, 4, 10, 8, 20, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const icon::Geometry g = icon::geometry(c.size);
    EXPECT_EQ(g.outline_w, c.outline);
    EXPECT_EQ(g.tick_w, c.tick);
    EXPECT_EQ(g.pivot_r, c.pivot);
    EXPECT_EQ(g.rod_w, c.rod);
    EXPECT_EQ(g.weight_half, c.weight);
    EXPECT_EQ(g.tip_r, c.tip);
  }
}

// The y of the first tick of `row`.
int tick_y(const icon::Geometry& g, int row) {
  for (const icon::Tick& t : g.ticks)
    if (t.row == row) return t.from.y;
  ADD_FAILURE() << "no tick in row " << row;
  return -1;
}

TEST(IconGeometry, HalvesGoToTheEvenNeighbour) {
  // Rounding halves up would give (5, 30), (28, 30), (21, 5), (12, 5), a tick at 13 and a
  // weight of half-size 3.
  const icon::Geometry g32 = icon::geometry(32);
  EXPECT_EQ(g32.body, (std::array<Point, 4>{{{4, 30}, {28, 30}, {20, 4}, {12, 4}}}));
  EXPECT_EQ(tick_y(g32, 1), 12);
  EXPECT_EQ(g32.weight_half, 2);
  EXPECT_EQ(tick_y(icon::geometry(48), 0), 10);  // 10.5
}

TEST(IconGeometry, SixteenPixels) {
  const icon::Geometry g = icon::geometry(16);
  EXPECT_EQ(g.body, (std::array<Point, 4>{{{2, 15}, {14, 15}, {10, 2}, {6, 2}}}));
  EXPECT_EQ(g.rod_tip, (Point{11, 1}));
  EXPECT_EQ(g.diamond, (std::array<Point, 4>{{{9, 7}, {10, 8}, {9, 9}, {8, 8}}}));
}

TEST(IconGeometry, TwoHundredFiftySixPixels) {
  const icon::Geometry g = icon::geometry(256);
  EXPECT_EQ(g.body, (std::array<Point, 4>{{{36, 236}, {220, 236}, {164, 36}, {92, 36}}}));
  EXPECT_EQ(g.pivot, (Point{128, 204}));
  EXPECT_EQ(g.pivot_r, 10);
  EXPECT_EQ(g.rod_tip, (Point{186, 25}));
  EXPECT_EQ(g.weight, (Point{152, 128}));
  EXPECT_EQ(g.weight_half, 20);
}

// At 64 px the design space maps one to one, except where the ticks' derived ends round and
// the rod's real-valued ends are truncated.
TEST(IconGeometry, SixtyFourPixelsAsShapes) {
  const icon::Geometry g = icon::geometry(64);
  EXPECT_EQ(g.body, (std::array<Point, 4>{{{9, 59}, {55, 59}, {41, 9}, {23, 9}}}));
  std::vector<std::array<int, 3>> ticks;  // y, x from, x to
  for (const icon::Tick& t : g.ticks) {
    EXPECT_EQ(t.from.y, t.to.y);
    ticks.push_back({t.from.y, t.from.x, t.to.x});
  }
  EXPECT_EQ(
      ticks,
      (std::vector<std::array<int, 3>>{
          {14, 31, 39}, {14, 25, 31}, {25, 31, 42}, {36, 31, 46}, {36, 18, 31}, {47, 31, 49}}));

  using K = icon::Shape::Kind;
  const std::vector<icon::Shape> s = icon::shapes(g);
  const auto find = [&](K kind, Rgba colour, int nth = 0) -> const icon::Shape* {
    for (const icon::Shape& shape : s)
      if (shape.kind == kind && shape.colour == colour && nth-- == 0) return &shape;
    return nullptr;
  };
  const icon::Shape* pivot = find(K::kEllipse, icon::FG, 0);
  const icon::Shape* tip = find(K::kEllipse, icon::FG, 1);
  const icon::Shape* rod = find(K::kLine, icon::GREEN, 4);  // after the four outline edges
  const icon::Shape* weight = find(K::kPolygon, icon::GREEN);
  ASSERT_TRUE(pivot && tip && rod && weight);
  EXPECT_EQ(pivot->points, (std::vector<Point>{{30, 49}, {34, 53}}));
  EXPECT_EQ(rod->points, (std::vector<Point>{{32, 51}, {46, 6}}));
  EXPECT_EQ(rod->width, 2);
  EXPECT_EQ(g.weight, (Point{38, 32}));
  EXPECT_EQ(weight->points, (std::vector<Point>{{38, 27}, {43, 32}, {38, 37}, {33, 32}}));
  EXPECT_EQ(tip->points, (std::vector<Point>{{44, 4}, {48, 8}}));
  const icon::Shape* outline = find(K::kLine, icon::GREEN, 0);
  ASSERT_TRUE(outline);
  EXPECT_EQ(outline->width, 2);
}

// ---- the image ----

Rgba pixel(const QImage& image, int x, int y) {
  const QRgb c = image.pixel(x, y);
  return {std::uint8_t(qRed(c)), std::uint8_t(qGreen(c)), std::uint8_t(qBlue(c)),
          std::uint8_t(qAlpha(c))};
}

// The area each shape claims, grown by a pixel all round (a line by one and a half: Qt puts a
// one-pixel line on the pixels right of and below its points), so the test does not depend on
// the rasteriser's choice for pixels an edge cuts.
std::vector<QPainterPath> claimed_areas(const icon::Geometry& g) {
  std::vector<QPainterPath> areas;
  for (const icon::Shape& s : icon::shapes(g)) {
    QPainterPath path;
    double pen = 1;
    if (s.kind == icon::Shape::Kind::kEllipse) {
      path.addEllipse(QRectF(QPointF(s.points[0].x, s.points[0].y),
                             QPointF(s.points[1].x + 1, s.points[1].y + 1)));
    } else {
      QPolygonF poly;
      for (const Point& p : s.points) poly << QPointF(p.x, p.y);
      if (s.kind == icon::Shape::Kind::kLine) {
        path.moveTo(poly[0]);
        path.lineTo(poly[1]);
        pen = s.width + 1;
      } else {
        path.addPolygon(poly);
        path.closeSubpath();
      }
    }
    QPainterPathStroker grow;
    grow.setWidth(pen + 2);
    grow.setCapStyle(Qt::RoundCap);
    grow.setJoinStyle(Qt::RoundJoin);
    areas.push_back(path.united(grow.createStroke(path)));
  }
  return areas;
}

TEST(IconImage, PixelsOutsideEveryShapeStayTransparent) {
  for (int size : {16, 32, 48, 64, 100, 256}) {
    SCOPED_TRACE(size);
    const QImage image = icon::make(size);
    ASSERT_EQ(image.size(), QSize(size, size));
    ASSERT_EQ(image.format(), QImage::Format_ARGB32);
    const std::vector<QPainterPath> areas = claimed_areas(icon::geometry(size));
    int outside = 0, painted = 0, stray = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const QPointF centre(x + 0.5, y + 0.5);
        bool claimed = false;
        for (const QPainterPath& a : areas) claimed = claimed || a.contains(centre);
        const Rgba c = pixel(image, x, y);
        if (c.a != 0) ++painted;
        if (claimed) continue;
        ++outside;
        if (c != Rgba{} && stray++ < 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
      }
    }
    EXPECT_EQ(stray, 0);
    EXPECT_GT(outside, size * size / 5);  // the corners around the trapezoid
    EXPECT_GT(painted, size * size / 3);
  }
}

Rgba over(Rgba src, Rgba dst) {  // source-over on an opaque destination
  const auto mix = [&](int s, int d) {
    return std::uint8_t(std::lround((s * src.a + d * (255 - src.a)) / 255.0));
  };
  return {mix(src.r, dst.r), mix(src.g, dst.g), mix(src.b, dst.b), 255};
}

// Each shape covers the ones before it where they meet; the translucent ticks blend with the
// body beneath them.
TEST(IconImage, ShapesLieOverEachOtherInPaintingOrder) {
  const QImage image = icon::make(64);
  struct Probe {
    int x, y;
    Rgba colour;
    const char* what;
  };
  const Probe probes[] = {
      {45, 55, icon::BODY, "body, right half"},
      {20, 55, icon::BODY_LT, "face over the body"},
      {30, 59, icon::GREEN, "outline over the body's bottom edge"},
      {17, 30, icon::GREEN, "outline over the face's slanted edge"},
      {32, 52, icon::FG, "pivot"},
      {32, 50, icon::GREEN, "rod over the pivot"},
      {43, 15, icon::GREEN, "rod"},
      {38, 32, icon::GREEN, "weight"},
      {43, 32, icon::FG, "weight outline"},
      {46, 6, icon::FG, "tip over the rod's end"},
      {48, 6, icon::FG, "tip"},
      {0, 0, Rgba{}, "background"},
      {46, 59, icon::GREEN, "outline"},
      {32, 62, Rgba{}, "below the body"},
  };
  for (const Probe& p : probes) EXPECT_EQ(pixel(image, p.x, p.y), p.colour) << p.what;

  const Rgba on_body = over(icon::TICK, icon::BODY);
  for (const Point& at : {Point{35, 25}, Point{36, 14}, Point{48, 47}}) {
    SCOPED_TRACE(::testing::PrintToString(at));
    const Rgba c = pixel(image, at.x, at.y);
    EXPECT_NEAR(c.r, on_body.r, 2);
    EXPECT_NEAR(c.g, on_body.g, 2);
    EXPECT_NEAR(c.b, on_body.b, 2);
    EXPECT_EQ(c.a, 255);
  }
}

// ---- the ICO file ----

QByteArray run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString();
    return {};
  }
  return p.readAllStandardOutput();
}

TEST(IconIco, AnIndependentDecoderReadsFourImagesWithTheirAlpha) {
  test::TempDir dir;
  const fs::path ico = dir / "korvane.ico";
  const QByteArray bytes = icon::make_ico_bytes();
  ASSERT_FALSE(bytes.isEmpty());
  test::write_file(ico, bytes.toStdString());
  const QString file = QString::fromStdString(ico.string());

  EXPECT_EQ(run("identify", {"-format", "%w %h %A\n", file}),
            "16 16 True\n32 32 True\n48 48 True\n256 256 True\n");
  // Every entry decodes to exactly the drawing of its size: alpha kept, none scaled from
  // another.
  for (std::size_t i = 0; i < icon::ICO_SIZES.size(); ++i) {
    const int size = icon::ICO_SIZES[i];
    SCOPED_TRACE(size);
    const QByteArray decoded =
        run("convert", {QStringLiteral("%1[%2]").arg(file).arg(i), "-depth", "8", "rgba:-"});
    const QImage drawn = icon::make(size).convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(decoded.size(), drawn.sizeInBytes());
    EXPECT_TRUE(decoded ==
                QByteArray(reinterpret_cast<const char*>(drawn.constBits()), drawn.sizeInBytes()));
  }
}

// ---- the icon file ----

// Points TMPDIR (where QDir::tempPath() looks) at a folder of the test's own, for its lifetime.
class TmpDirOverride {
 public:
  explicit TmpDirOverride(const fs::path& dir) : old_(qgetenv("TMPDIR")) {
    qputenv("TMPDIR", QByteArray::fromStdString(dir.string()));
  }
  ~TmpDirOverride() { qputenv("TMPDIR", old_); }

 private:
  QByteArray old_;
};

// Sets the process's umask for its lifetime.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(IconFile, EachRunGetsANewPrivateIcoFileThatRemoveDeletes) {
  test::TempDir dir;
  TmpDirOverride tmp(dir.path());
  const Umask open_umask(0);  // the file's mode must not depend on the caller's umask
  const QByteArray bytes = icon::make_ico_bytes();

  std::set<fs::path> paths;
  for (int i = 0; i < 20; ++i) {
    const std::optional<fs::path> p = write_icon_file(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent_path(), fs::canonical(dir.path()));
    EXPECT_EQ(p->extension(), ".ico");
    EXPECT_EQ(fs::status(*p).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::read_file(*p), bytes.toStdString());
    paths.insert(*p);
  }
  EXPECT_EQ(paths.size(), 20u) << "two runs got the same name";

  for (const fs::path& p : paths) {
    remove_icon_file(p);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
    remove_icon_file(p);  // already gone: silent
  }
}

TEST(IconFile, APlantedLinkIsNeverFollowed) {
  test::TempDir dir;
  const fs::path victim = dir / "victim";
  test::write_file(victim, "keep");
  const fs::path dangling_target = dir / "made-through-a-link";
  fs::create_symlink(victim, dir / "a.ico");
  fs::create_symlink(dangling_target, dir / "b.ico");
  test::write_file(dir / "c.ico", "someone else's");

  // Names an attacker could predict: the first three are taken, the fourth is free.
  const QStringList names{"a.ico", "b.ico", "c.ico", "d.ico"};
  int next = 0;
  const QString folder = QString::fromStdString(dir.path().string());
  const std::optional<fs::path> p =
      write_icon_file("ICO", folder, [&] { return names.value(next++, "d.ico"); });
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir / "d.ico");
  EXPECT_EQ(test::read_file(*p), "ICO");
  EXPECT_EQ(test::read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dangling_target)));
  EXPECT_EQ(test::read_file(dir / "c.ico"), "someone else's");
  EXPECT_TRUE(fs::is_symlink(dir / "a.ico"));
  EXPECT_TRUE(fs::is_symlink(dir / "b.ico"));

  // A folder where every name it tries is a link: it gives up, still writing nothing.
  int tries = 0;
  EXPECT_FALSE(write_icon_file("ICO", folder, [&] {
    ++tries;
    return QStringLiteral("b.ico");
  }));
  EXPECT_LT(tries, 100);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dangling_target)));
  EXPECT_EQ(test::read_file(victim), "keep");
}

TEST(IconFile, AnUnusableTemporaryFolderGivesNoFile) {
  test::TempDir dir;
  test::write_file(dir / "plain-file", "x");
  for (const fs::path& tmp : {dir / "missing", dir / "plain-file"}) {
    SCOPED_TRACE(tmp.string());
    TmpDirOverride over(tmp);
    EXPECT_FALSE(write_icon_file("ICO"));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace korvane
