#pragma once

// The display lists both backends draw, each with the picture it must give: a 480 x 272 8888
// frame buffer at the start of video memory, drawn at scale 1.

#include <cstdint>
#include <functional>
#include <vector>

#include "GPU/Common/GeCommandTable.h"
#include "tests/support/GeListBuilder.h"

namespace gpudiff {

constexpr int kWidth = 480, kHeight = 272, kStride = 512;
constexpr uint32_t kFrameBuffer = 0;         // the start of video memory
constexpr uint32_t kDepthBuffer = 0x110000;  // past the frame buffer's 512 x 272 x 4 bytes

// ABGR, as the GE and the RGBA bytes read back on a little-endian host.
constexpr uint32_t kGrey = 0xFF404040, kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000,
                   kWhite = 0xFFFFFFFF, kYellow = 0xFF00FFFF, kBlack = 0xFF000000;
// A pixel the expected picture does not decide (a triangle's edge, a shaded gradient).
constexpr uint32_t kAny = 0x00C0FFEE;

struct Expected {
    std::function<uint32_t(int x, int y)> colour;
    // Bits of each pixel compared with the picture (alpha is left out where blending decides it).
    uint32_t mask = 0xFFFFFFFF;
    // Per channel, where blending or texture filtering rounds.
    int tolerance = 0;
};

struct DiffCase {
    const char *name;
    // Writes the list's words and data (guest memory must be set up).
    std::function<void(ge_list::GeList &)> build;
    Expected expected;
};

// The whole frame buffer as target, with identity matrices, nothing tested or blended.
inline ge_list::GeList &FullTarget(ge_list::GeList &l) {
    using ge_list::F24;
    l.Add(0x9C, kFrameBuffer).Add(0x9D, kStride).Add(0x9E, kDepthBuffer).Add(0x9F, kStride).Add(0xD2, 3);
    l.Add(0x15, 0).Add(0x16, (kWidth - 1) | (kHeight - 1) << 10);
    l.Add(0xD4, 0).Add(0xD5, (kWidth - 1) | (kHeight - 1) << 10);
    l.Add(0x42, F24(kWidth / 2)).Add(0x43, F24(-kHeight / 2)).Add(0x44, F24(32767));
    l.Add(0x45, F24(kWidth / 2)).Add(0x46, F24(kHeight / 2)).Add(0x47, F24(32768));
    l.Add(0x4C, 0).Add(0x4D, 0);
    return l.PlainState();
}

// Colour, alpha and depth of the whole target cleared (depth to z).
inline ge_list::GeList &ClearAll(ge_list::GeList &l, uint32_t colour, float z = 0) {
    const ge_list::ColorVertex corners[2] = {{colour, 0, 0, z}, {colour, kWidth, kHeight, z}};
    l.Add(0xD3, 1 | 0x100 | 0x200 | 0x400)
        .Draw(ge_list::kPrimRectangles, ge_list::kThroughColorType, l.Data(corners), 2);
    return l.Add(0xD3, 0);
}

inline ge_list::GeList &RectAt(ge_list::GeList &l, uint32_t colour, float x0, float y0, float x1, float y1,
                               float z = 0) {
    const ge_list::ColorVertex corners[2] = {{colour, x0, y0, z}, {colour, x1, y1, z}};
    return l.Add(0x1E, 0).Draw(ge_list::kPrimRectangles, ge_list::kThroughColorType, l.Data(corners), 2);
}

// The same rectangle drawn transformed, as two triangles, at GE depth z through the full-target
// viewport (identity matrices; z 0..65535 lands at clip z (z - 32768) / 32767).
inline ge_list::GeList &TransformedRectAt(ge_list::GeList &l, uint32_t colour, float x0, float y0, float x1,
                                          float y1, float z) {
    const float cx0 = x0 / (kWidth / 2.0f) - 1, cx1 = x1 / (kWidth / 2.0f) - 1;
    const float cy0 = 1 - y0 / (kHeight / 2.0f), cy1 = 1 - y1 / (kHeight / 2.0f);
    const float cz = (z - 32768.0f) / 32767.0f;
    const ge_list::ColorVertex quad[6] = {{colour, cx0, cy0, cz}, {colour, cx1, cy0, cz}, {colour, cx0, cy1, cz},
                                          {colour, cx1, cy0, cz}, {colour, cx1, cy1, cz}, {colour, cx0, cy1, cz}};
    return l.Add(0x1E, 0).Draw(3, ge_list::kColorType, l.Data(quad), 6);
}

inline ge_list::GeList &End(ge_list::GeList &l) {
    return l.Add(GeCmd::Finish, 0).Add(GeCmd::End, 0);
}

inline bool In(int v, int low, int high) {
    return v >= low && v < high;
}

// Clip-space x + y of a pixel's centre (x right, y up over the whole target).
inline double ClipSum(int x, int y) {
    return (x + 0.5) / (kWidth / 2.0) - 1.0 + 1.0 - (y + 0.5) / (kHeight / 2.0);
}

// A 16-bit 4444 texel, red in the low nibble.
constexpr uint16_t Texel4444(int r, int g, int b, int a) {
    return uint16_t(r | g << 4 | b << 8 | a << 12);
}
constexpr uint32_t Expand4444(uint16_t t) {
    return (t & 0xF) * 0x11u | ((t >> 4) & 0xF) * 0x11u << 8 | ((t >> 8) & 0xF) * 0x11u << 16 |
           ((t >> 12) & 0xF) * 0x11u << 24;
}

inline std::vector<DiffCase> DiffCases() {
    using namespace ge_list;
    std::vector<DiffCase> cases;

    cases.push_back({"clear", [](GeList &l) { End(ClearAll(FullTarget(l), kGrey)); },
                     {[](int, int) { return kGrey; }}});

    cases.push_back({"rectangles",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kBlack);
                         RectAt(l, kRed, 10, 20, 110, 70);
                         RectAt(l, kGreen, 60, 50, 300, 200);  // over the red one
                         RectAt(l, kBlue, 400, 250, 480, 272);  // to the corner
                         End(l);
                     },
                     {[](int x, int y) {
                         if (In(x, 400, 480) && In(y, 250, 272))
                             return kBlue;
                         if (In(x, 60, 300) && In(y, 50, 200))
                             return kGreen;
                         if (In(x, 10, 110) && In(y, 20, 70))
                             return kRed;
                         return kBlack;
                     }}});

    // Transformed triangles: a flat yellow one over the lower left half of the screen, and a
    // shaded one in the upper right corner the picture leaves to the comparison.
    cases.push_back({"triangles",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kGrey);
                         const ColorVertex flat[3] = {{kYellow, -1, -1, 0}, {kYellow, 1, -1, 0}, {kYellow, -1, 1, 0}};
                         const ColorVertex shaded[3] = {{kRed, 0.5f, 1, 0}, {kGreen, 1, 1, 0}, {kBlue, 1, 0.5f, 0}};
                         l.Add(0x1E, 0).Draw(3, kColorType, l.Data(flat), 3);
                         l.Draw(3, kColorType, l.Data(shaded), 3);
                         End(l);
                     },
                     {[](int x, int y) {
                         const double sum = ClipSum(x, y);
                         // The shaded triangle: x > 0.5 and y > 0.5 in clip space with x + y > 1.5.
                         const double cx = (x + 0.5) / 240.0 - 1.0, cy = 1.0 - (y + 0.5) / 136.0;
                         if (cx > 0.49 && cy > 0.49 && cx + cy > 1.48)
                             return kAny;
                         if (sum < -0.02)
                             return kYellow;
                         if (sum > 0.02)
                             return kGrey;
                         return kAny;
                     }}});

    // Depth: a near red rectangle first, then a green one farther away over it, tested GREATER
    // against the cleared depth 0 and the red one's; then one that never passes.
    cases.push_back({"depth test",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kBlack, 0);
                         l.Add(0x23, 1).Add(0xDE, 6).Add(0xE7, 0);
                         RectAt(l, kRed, 0, 0, 300, 100, 30000);
                         RectAt(l, kGreen, 100, 50, 400, 150, 10000);
                         l.Add(0xDE, 0);  // never
                         RectAt(l, kWhite, 0, 0, 480, 272, 60000);
                         End(l);
                     },
                     {[](int x, int y) {
                         if (In(x, 0, 300) && In(y, 0, 100))
                             return kRed;
                         if (In(x, 100, 400) && In(y, 50, 150))
                             return kGreen;
                         return kBlack;
                     }}});

    // Blending: half-transparent red over blue by source alpha, then white and blue mixed half
    // and half through the fixed colours.
    cases.push_back({"alpha blending",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kBlue);
                         l.Add(0x21, 1).Add(0xDF, 2 | 3 << 4);  // source alpha, one minus source alpha
                         RectAt(l, 0x800000FF, 0, 0, 200, 100);
                         l.Add(0xDF, 10 | 10 << 4).Add(0xE0, 0x808080).Add(0xE1, 0x808080);
                         RectAt(l, kWhite, 240, 100, 480, 272);
                         End(l);
                     },
                     {[](int x, int y) {
                          if (In(x, 0, 200) && In(y, 0, 100))
                              return 0x007F0080u;
                          if (In(x, 240, 480) && In(y, 100, 272))
                              return 0x00FF8080u;
                          return kBlue & 0xFFFFFF;
                      },
                      0x00FFFFFF, 1}});

    // An 8 x 8 8888 texture of four coloured quarters with a white texel at the origin, eight
    // pixels a texel.
    cases.push_back({"textured 8888",
                     [](GeList &l) {
                         uint32_t texels[64];
                         for (int i = 0; i < 64; i++) {
                             const int tx = i % 8, ty = i / 8;
                             texels[i] = ty < 4 ? (tx < 4 ? kRed : kGreen) : (tx < 4 ? kBlue : kYellow);
                         }
                         texels[0] = kWhite;
                         const uint32_t address = l.Data(texels);
                         ClearAll(FullTarget(l), kGrey).Texture(address, 3, 8);
                         l.TexturedRects({{0, 0, 100, 50, 0}, {8, 8, 164, 114, 0}});
                         End(l);
                     },
                     {[](int x, int y) {
                         if (!In(x, 100, 164) || !In(y, 50, 114))
                             return kGrey;
                         const int tx = (x - 100) / 8, ty = (y - 50) / 8;
                         if (tx == 0 && ty == 0)
                             return kWhite;
                         return ty < 4 ? (tx < 4 ? kRed : kGreen) : (tx < 4 ? kBlue : kYellow);
                     }}});

    // A 4444 texture and an 8-bit paletted one side by side, each texel its own colour.
    cases.push_back({"textured 4444 and CLUT8",
                     [](GeList &l) {
                         uint16_t texels4444[64];
                         uint8_t indices[16 * 8];  // rows of 16: the narrowest 8-bit texture buffer
                         uint32_t palette[256];
                         for (int i = 0; i < 64; i++)
                             texels4444[i] = Texel4444(i % 8 * 2, i / 8 * 2, 15 - i % 8, 15);
                         for (int i = 0; i < 16 * 8; i++)
                             indices[i] = uint8_t(i * 3);
                         for (uint32_t i = 0; i < 256; i++)
                             palette[i] = 0xFF000000u | i | (255 - i) << 8 | (i * 7 & 0xFF) << 16;
                         const uint32_t tex4444 = l.Data(texels4444), tex8 = l.Data(indices), clut = l.Data(palette);
                         ClearAll(FullTarget(l), kGrey).Texture(tex4444, 3, 8, 2);
                         l.TexturedRects({{0, 0, 0, 0, 0}, {8, 8, 64, 64, 0}});
                         l.Palette(clut).Texture(tex8, 3, 16, 5);
                         l.TexturedRects({{0, 0, 200, 100, 0}, {8, 8, 264, 164, 0}});
                         End(l);
                     },
                     {[](int x, int y) {
                         if (In(x, 0, 64) && In(y, 0, 64)) {
                             const int i = y / 8 * 8 + x / 8;
                             return Expand4444(Texel4444(i % 8 * 2, i / 8 * 2, 15 - i % 8, 15));
                         }
                         if (In(x, 200, 264) && In(y, 100, 164)) {
                             const uint32_t i = uint32_t((y - 100) / 8 * 16 + (x - 200) / 8) * 3 & 0xFF;
                             return 0xFF000000u | i | (255 - i) << 8 | (i * 7 & 0xFF) << 16;
                         }
                         return kGrey;
                     }}});
    // A viewport reaching 100 pixels past the left edge and 50 past the top: the middle half of
    // clip space lands at 20..260 x 18..154 however the backend fits the viewport to the target.
    cases.push_back({"viewport past the target",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kGrey);
                         l.Add(0x42, F24(kWidth / 2)).Add(0x43, F24(-kHeight / 2));
                         l.Add(0x45, F24(140)).Add(0x46, F24(86));
                         const ColorVertex quad[6] = {{kRed, -0.5f, -0.5f, 0}, {kRed, 0.5f, -0.5f, 0},
                                                      {kRed, -0.5f, 0.5f, 0},  {kRed, 0.5f, -0.5f, 0},
                                                      {kRed, 0.5f, 0.5f, 0},   {kRed, -0.5f, 0.5f, 0}};
                         l.Add(0x1E, 0).Draw(3, kColorType, l.Data(quad), 6);
                         End(l);
                     },
                     {[](int x, int y) { return In(x, 20, 260) && In(y, 18, 154) ? kRed : kGrey; }}});

    // The minimum and the maximum of source and destination, channel by channel, whatever the
    // factors say.
    cases.push_back({"minimum and maximum blends",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), 0xFF806040);
                         l.Add(0x21, 1).Add(0xDF, 2 | 3 << 4 | 3 << 8);
                         RectAt(l, 0xFF20A0C0, 0, 0, 240, 272);
                         l.Add(0xDF, 2 | 3 << 4 | 4 << 8);
                         RectAt(l, 0xFF20A0C0, 240, 0, 480, 272);
                         End(l);
                     },
                     {[](int x, int) { return x < 240 ? 0xFF206040u : 0xFF80A0C0u; }}});

    // Blends under logic operations, each met by the operation once blended: one minus the source
    // colour over white, ANDed; the green of the source alone over black, ORed; and an inversion,
    // which no blend reaches.
    cases.push_back({"blends under logic operations",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kGrey);
                         RectAt(l, kWhite, 0, 0, 160, 272);
                         RectAt(l, kBlack, 160, 0, 320, 272);
                         l.Add(0x21, 1).Add(0x28, 1);
                         l.Add(0xDF, 10 | 1 << 4).Add(0xE0, 0).Add(0xE6, 1);
                         RectAt(l, 0xFF96EC68, 0, 0, 160, 272);
                         l.Add(0xDF, 10 | 10 << 4).Add(0xE0, 0x00FF00).Add(0xE1, 0).Add(0xE6, 7);
                         RectAt(l, 0xFF96EC68, 160, 0, 320, 272);
                         l.Add(0xE6, 10);
                         RectAt(l, 0xFF96EC68, 320, 0, 480, 272);
                         End(l);
                     },
                     {[](int x, int) {
                         if (x < 160)
                             return 0xFF691397u;
                         return x < 320 ? 0xFF00EC00u : 0xFFBFBFBFu;
                     }}});

    // The colour test after a draw without it, and again after its reference changed: each
    // reference is the one the test compares with, under the mask.
    cases.push_back({"colour test after another draw",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kGrey);
                         RectAt(l, kRed, 0, 0, 480, 40);
                         l.Add(0x27, 1).Add(0xD8, 2).Add(0xDA, 0x6B5E74).Add(0xD9, 0xB08423);
                         RectAt(l, 0xFFB08423, 0, 40, 160, 140);
                         RectAt(l, 0xFFB08422, 160, 40, 320, 140);  // red bit 0 lies outside the mask
                         RectAt(l, 0xFFB08427, 320, 40, 480, 140);  // red bit 2 does not
                         l.Add(0xD9, 0x204060);
                         RectAt(l, 0xFF204060, 0, 140, 240, 272);
                         RectAt(l, 0xFFB08423, 240, 140, 480, 272);
                         End(l);
                     },
                     {[](int x, int y) {
                         if (y < 40)
                             return kRed;
                         if (y < 140)
                             return x < 160 ? 0xFFB08423u : x < 320 ? 0xFFB08422u : kGrey;
                         return x < 240 ? 0xFF204060u : kGrey;
                     }}});

    // A light's type alone changes between two lit draws: the second, directional, takes the
    // unit direction of the position (0, 0, 2) the first one used as a point.
    cases.push_back({"light type changed between draws",
                     [](GeList &l) {
                         struct LitVertex {
                             uint32_t color;
                             float nx, ny, nz, x, y, z;
                         };
                         constexpr uint32_t kLitType = 7 << 2 | 3 << 5 | 3 << 7;  // colour, normal, position
                         const LitVertex left[6] = {{kWhite, 0, 0, 1, -1, -1, 0}, {kWhite, 0, 0, 1, 0, -1, 0},
                                                    {kWhite, 0, 0, 1, -1, 1, 0},  {kWhite, 0, 0, 1, 0, -1, 0},
                                                    {kWhite, 0, 0, 1, 0, 1, 0},   {kWhite, 0, 0, 1, -1, 1, 0}};
                         LitVertex right[6];
                         for (int i = 0; i < 6; i++) {
                             right[i] = left[i];
                             right[i].x += 1;
                         }
                         ClearAll(FullTarget(l), kGrey);
                         // Material colours, no ambient light; light 0 diffuse only, unattenuated.
                         l.Add(0x17, 1).Add(0x18, 1).Add(0x53, 0).Add(0x55, 0).Add(0x58, 0xFF);
                         l.Add(0x5C, 0).Add(0x5D, 0xFF).Add(0x8F, 0).Add(0x90, 0x808080).Add(0x91, 0);
                         l.Add(0x63, F24(0)).Add(0x64, F24(0)).Add(0x65, F24(2));
                         l.Add(0x7B, F24(1)).Add(0x7C, 0).Add(0x7D, 0);
                         // A point light over a material without diffuse: the emissive colour.
                         l.Add(0x5F, 1 << 8).Add(0x56, 0).Add(0x54, 0x204060);
                         l.Add(0x1E, 0).Draw(3, kLitType, l.Data(left), 6);
                         l.Add(0x5F, 0).Add(0x56, 0xFFFFFF).Add(0x54, 0);
                         l.Draw(3, kLitType, l.Data(right), 6);
                         End(l);
                     },
                     {[](int x, int) { return x < 240 ? 0xFF204060u : 0xFF808080u; }}});

    // The viewport's Y scale changes sign between two draws of the same quad: the second lands
    // mirrored, in the lower half.
    cases.push_back({"viewport flipped between draws",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kGrey);
                         const ColorVertex red[6] = {{kRed, -1, 0, 0}, {kRed, 1, 0, 0}, {kRed, -1, 1, 0},
                                                     {kRed, 1, 0, 0},  {kRed, 1, 1, 0}, {kRed, -1, 1, 0}};
                         ColorVertex blue[6];
                         for (int i = 0; i < 6; i++) {
                             blue[i] = red[i];
                             blue[i].color = kBlue;
                         }
                         l.Add(0x1E, 0).Draw(3, kColorType, l.Data(red), 6);
                         l.Add(0x43, F24(kHeight / 2));
                         l.Draw(3, kColorType, l.Data(blue), 6);
                         End(l);
                     },
                     {[](int, int y) { return y < kHeight / 2 ? kRed : kBlue; }}});
    // Flat shading colours each triangle with its last vertex, transformed (lower left) or in
    // through mode (upper right).
    cases.push_back({"flat triangles of three colours",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kGrey);
                         const ColorVertex transformed[3] = {{kRed, -1, -1, 0}, {kGreen, 1, -1, 0}, {kBlue, -1, 1, 0}};
                         const ColorVertex through[3] = {
                             {kBlue, 0, 0, 0}, {kRed, kWidth, 0, 0}, {kGreen, kWidth, kHeight, 0}};
                         l.Add(0x50, 0).Add(0x1E, 0).Draw(3, kColorType, l.Data(transformed), 3);
                         l.Draw(3, kThroughColorType, l.Data(through), 3);
                         End(l);
                     },
                     {[](int x, int y) {
                         const double sum = ClipSum(x, y);
                         return sum < -0.02 ? kBlue : sum > 0.02 ? kGreen : kAny;
                     }}});

    // One 16-bit depth for both kinds of draw: through-mode rectangles write z, and transformed
    // ones at the same z pass an equal test over them (left three quarters); a transformed one
    // writes 65535, which a through-mode probe finds equal to 65535 and not to 65534 (right).
    cases.push_back({"transformed draws over through-mode depth",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kGrey, 0);
                         l.Add(0xD6, 0).Add(0xD7, 65535).Add(0x23, 1).Add(0xDE, 1).Add(0xE7, 0);
                         const float zs[3] = {20000, 40000, 65535};
                         for (int i = 0; i < 3; i++)
                             RectAt(l, kRed, 120.0f * i, 0, 120.0f * (i + 1), 272, zs[i]);
                         TransformedRectAt(l, kYellow, 360, 0, 480, 272, 65535);
                         l.Add(0xDE, 2).Add(0xE7, 1);
                         for (int i = 0; i < 3; i++)
                             TransformedRectAt(l, kGreen, 120.0f * i, 0, 120.0f * (i + 1), 272, zs[i]);
                         RectAt(l, kWhite, 360, 0, 480, 136, 65534);
                         RectAt(l, kBlue, 360, 136, 480, 272, 65535);
                         End(l);
                     },
                     {[](int x, int y) { return x < 360 ? kGreen : y < 136 ? kYellow : kBlue; }}});

    // A lit draw with separate specular in clear mode: the clear takes the lit colour alone
    // (emissive here, no light on), and writes neither alpha nor a second colour.
    cases.push_back({"lit clear with separate specular",
                     [](GeList &l) {
                         ClearAll(FullTarget(l), kGrey);
                         const ColorVertex quad[6] = {{kWhite, -1, -1, 0}, {kWhite, 0, -1, 0}, {kWhite, -1, 1, 0},
                                                      {kWhite, 0, -1, 0},  {kWhite, 0, 1, 0},  {kWhite, -1, 1, 0}};
                         l.Add(0x17, 1).Add(0x5E, 1).Add(0x53, 0).Add(0x55, 0).Add(0x58, 0xFF).Add(0x5C, 0);
                         l.Add(0x5D, 0xFF).Add(0x54, 0x204060);
                         l.Add(0xD3, 1 | 0x100).Add(0x1E, 0).Draw(3, kColorType, l.Data(quad), 6);
                         l.Add(0xD3, 0);
                         End(l);
                     },
                     {[](int x, int) { return x < 240 ? 0xFF204060u : kGrey; }}});
    return cases;
}

}  // namespace gpudiff
