// Keys pressed on the display PC: SDL key events turned into key codes,
// the key queue, the termination code, echo_key's forwarding, the key
// tests that take events out of SDL's queue, and pump_delay.
#include <SDL.h>

#include <chrono>
#include <thread>
#include <vector>

#include "exptsppt.h"
#include "keys.hpp"
#include "link_helpers.hpp"
#include "w32_time_internal.hpp"

using namespace kxlink;

namespace {

class SdlEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override { SDL_Quit(); }
};
const auto* const sdl_env = ::testing::AddGlobalTestEnvironment(new SdlEnv);

SDL_Event key_event(int sym, int type = SDL_KEYDOWN, int mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = static_cast<Uint8>(type);
  e.key.type = static_cast<Uint8>(type);
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = static_cast<SDLKey>(sym);
  e.key.keysym.mod = static_cast<SDLMod>(mod);
  return e;
}

void push_key(int sym, int mod = KMOD_NONE) {
  SDL_Event e = key_event(sym, SDL_KEYDOWN, mod);
  ASSERT_EQ(SDL_PushEvent(&e), 0);
}

void push(Uint8 type) {
  SDL_Event e{};
  e.type = type;
  ASSERT_EQ(SDL_PushEvent(&e), 0);
}

int pending(Uint32 mask = SDL_ALLEVENTS) {
  SDL_Event e[128];
  return SDL_PeepEvents(e, 128, SDL_PEEKEVENT, mask);
}

// Empties SDL's queue and the key queue before each test.  Only the tests
// that talk to a tracker need the test network.
class Keyboard : public SimLink {
 public:
  void SetUp() override {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    flush_getkey_queue();
    terminal_break(0);
    break_calibration = 0;
  }
};

TEST_F(Keyboard, SymbolsTranslateByTheTable) {
  struct Case {
    int sym;
    UINT16 code;
  } cases[] = {
      {SDLK_BACKSPACE, 8}, {SDLK_TAB, 9},           {SDLK_RETURN, 13},        {SDLK_ESCAPE, 27},
      {SDLK_UP, 0x4800},   {SDLK_DOWN, 0x5000},     {SDLK_RIGHT, 0x4D00},     {SDLK_LEFT, 0x4B00},
      {SDLK_PAGEUP, 0x4900}, {SDLK_PAGEDOWN, 0x5100}, {SDLK_F1, 0x3B00},      {SDLK_F2, 0x3C00},
      {SDLK_F3, 0x3D00},   {SDLK_F4, 0x3E00},       {SDLK_F5, 0x3F00},        {SDLK_F6, 0x4000},
      {SDLK_F7, 0x4100},   {SDLK_F8, 0x4200},       {SDLK_F9, 0x4300},        {SDLK_F10, 0x4400},
      {SDLK_a, 97},        {SDLK_SPACE, 32},        {SDLK_INSERT, 277},       {SDLK_HOME, 278},
      {SDLK_END, 279},     {SDLK_F11, 292},         {SDLK_F12, 293},          {SDLK_LSHIFT, 304},
      {SDLK_LCTRL, 306},   {1, 0},                  {SDLK_UNKNOWN, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sym);
    SDL_Event e = key_event(c.sym);
    EXPECT_EQ(translate_key_message(&e), c.code);
    e = key_event(c.sym, SDL_KEYUP);
    EXPECT_EQ(translate_key_message(&e), 0);  // only key-down events count
  }
  SDL_Event shifted = key_event(SDLK_a, SDL_KEYDOWN, KMOD_LSHIFT);
  EXPECT_EQ(translate_key_message(&shifted), 97);  // modifiers are not looked at

  // A key-down that translates to 0 queues nothing and gives 1.
  SDL_Event one = key_event(1);
  EXPECT_EQ(process_key_messages(&one), 1);
  SDL_Event up = key_event(SDLK_UP, SDL_KEYUP);
  EXPECT_EQ(process_key_messages(&up), 0);
  EXPECT_EQ(getkey(), 0);
}

TEST_F(Keyboard, GetkeyReturnsQueuedKeysInOrderAndLosesTheOldestWhenFull) {
  push_key(SDLK_UP);
  push_key(SDLK_a, KMOD_LSHIFT);
  EXPECT_EQ(getkey(), 0x4800);
  EXPECT_EQ(getkey(), 97);
  EXPECT_EQ(getkey(), 0);

  for (int k = 0; k < 17; ++k) push_key(SDLK_a + k);
  EXPECT_EQ(getkey(), SDLK_a + 1);  // the first of seventeen is lost
  for (int k = 2; k < 17; ++k) EXPECT_EQ(getkey(), SDLK_a + k);
  EXPECT_EQ(getkey(), 0);

  push_key(SDLK_b);
  message_pump(nullptr);
  flush_getkey_queue();
  EXPECT_EQ(getkey(), 0);
}

// Must stay the first test in this binary that marks the application
// terminated: the alternation counter lives for the process.
TEST_F(Keyboard, AWindowCloseGivesTheAlternatingTerminateCode) {
  push_key(SDLK_x);
  push(SDL_QUIT);
  std::vector<UINT16> got;
  for (int i = 0; i < 9; ++i) got.push_back(getkey());
  EXPECT_EQ(got, (std::vector<UINT16>{0x7FFF, 0x7FFF, 0x7FFF, 0, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0x7FFF}));
  EXPECT_EQ(application_terminated(), 1);
  EXPECT_EQ(break_calibration, 1);
  EXPECT_EQ(break_pressed(), 1);
  EXPECT_EQ(echo_key(), 0x7FFF);  // echo_key shares the alternation
  EXPECT_EQ(read_getkey_queue(), 0x7FFF);
  EXPECT_EQ(read_getkey_queue(), 0);

  terminal_break(0);
  EXPECT_EQ(application_terminated(), 0);
  EXPECT_EQ(getkey(), 'x');  // the key queued before the close is still there
  EXPECT_EQ(getkey(), 0);

  break_calibration = 0;
  terminal_break(1);  // the program may end itself the same way
  EXPECT_EQ(break_calibration, 1);
  EXPECT_EQ(application_terminated(), 1);
  terminal_break(0);
}

TEST_F(Keyboard, EchoKeyForwardsKeysToTheTracker) {
  KX_REQUIRE_TESTNET();
  ASSERT_NO_FATAL_FAILURE(connect());
  kxsim::SimKeys keys(*sim);
  push_key(SDLK_F1);
  EXPECT_EQ(echo_key(), 0x3B00);
  EXPECT_EQ(echo_key(), 0);
  ASSERT_TRUE(eventually([&] { return keys.received().size() == 1; }));
  auto k = keys.received()[0];
  EXPECT_EQ(k.key, 0x3B00);
  EXPECT_EQ(k.keymods, 0);
  EXPECT_EQ(k.action, 10);
  EXPECT_EQ(k.button, 0);

  // getkey reads the same queue without forwarding.
  push_key(SDLK_F2);
  EXPECT_EQ(getkey(), 0x3C00);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(keys.received().size(), 1u);
}

TEST_F(Keyboard, EchoKeyWithoutAConnectionStillReturnsTheKey) {
  KX_REQUIRE_TESTNET();
  ASSERT_NO_FATAL_FAILURE(start_sim());
  ASSERT_NO_FATAL_FAILURE(open_system());
  push_key(SDLK_F1);
  EXPECT_EQ(echo_key(), 0x3B00);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sim->count(2), 0u);
}

TEST_F(Keyboard, OnlyMessagePumpDiscardsOtherEvents) {
  push(SDL_MOUSEMOTION);
  push_key(SDLK_c);
  EXPECT_EQ(key_message_pump(), 0);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(pending(SDL_MOUSEMOTIONMASK), 1);  // the mouse event stays queued
  EXPECT_EQ(read_getkey_queue(), 'c');
  EXPECT_EQ(message_pump(nullptr), 0);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(getkey(), 0);
}

TEST_F(Keyboard, KeyTestsTakeTheFirstPendingKeyOut) {
  push_key(SDLK_ESCAPE);
  EXPECT_EQ(escape_pressed(), 1);
  EXPECT_EQ(getkey(), 0);  // taken: it never reaches the key queue

  push_key(SDLK_q);
  EXPECT_EQ(escape_pressed(), 0);
  EXPECT_EQ(getkey(), 0);  // lost as well

  EXPECT_EQ(GetAsyncKeyState('x'), 0);  // nothing pending
  push_key(SDLK_x);
  EXPECT_NE(GetAsyncKeyState('x') & 0x8000, 0);

  push_key(SDLK_LCTRL);
  push_key(SDLK_RCTRL);
  push_key(67);
  EXPECT_EQ(break_pressed(), 1);
  push_key(SDLK_LCTRL);
  push_key(SDLK_z);
  push_key(67);
  EXPECT_EQ(break_pressed(), 0);
  EXPECT_EQ(pending(), 1);  // the third is not asked for
}

// A fake wall clock for pump_delay: every reading advances it by 1 ms, and
// the reading at `push_at_ms` pushes a key-down, so the test knows exactly
// in which part of the wait the key arrived.
struct FakeClock {
  static inline std::uint64_t now_ms = 0;
  static inline std::uint64_t push_at_ms = 0;
  static inline int push_sym = 0;
  static void read(struct timeval* tv) {
    ++now_ms;
    if (push_sym && now_ms == push_at_ms) push_key(push_sym);
    tv->tv_sec = static_cast<time_t>(1000 + now_ms / 1000);
    tv->tv_usec = static_cast<suseconds_t>((now_ms % 1000) * 1000);
  }
};

TEST_F(Keyboard, PumpDelayPumpsExceptDuringItsLastTwentyMilliseconds) {
  kx_set_time_source(&FakeClock::read);
  struct Restore {
    ~Restore() { kx_set_time_source(nullptr); }
  } restore;

  // Fifteen milliseconds: no pumping at all.
  push_key(SDLK_a);
  FakeClock::push_sym = 0;
  pump_delay(15);
  EXPECT_EQ(pending(), 1);
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
  }

  // A hundred: a key pending at the start is pumped into the key queue; one
  // that arrives in the last twenty milliseconds stays in SDL's queue.
  push_key(SDLK_b);
  FakeClock::push_sym = SDLK_c;
  FakeClock::push_at_ms = FakeClock::now_ms + 95;
  pump_delay(100);
  FakeClock::push_sym = 0;
  kx_set_time_source(nullptr);
  EXPECT_EQ(pending(SDL_KEYDOWNMASK), 1);
  SDL_PollEvent(&e);  // (reading the key queue would take it as a break test)
  EXPECT_EQ(e.key.keysym.sym, SDLK_c);
  EXPECT_EQ(read_getkey_queue(), 'b');
  EXPECT_EQ(read_getkey_queue(), 0);
}

}  // namespace
