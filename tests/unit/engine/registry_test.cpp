/*
 * Checks the list of loaded engine instances that an app keeps by model name, and the port
 * reservations that go with it. Tests build bare instances by hand, without processes, register
 * them and then look at what lookups, removals, sums and port queries return. Identity matters
 * throughout: results are compared as shared pointers, so a newer instance under the same name is
 * told apart from the one it replaced. An instance that leaves the list also has its gate shut,
 * which releases the tasks waiting there.
 */
#include <functional>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "state/app.h"
#include "support/test_support.h"

using engine::EngineKind;

namespace {

// Fills in only what the registry tests look at. Gate and process stay unset, so a test that needs
// a gate creates it before registering.
engine::InstancePtr make(const std::string& name, EngineKind kind, std::uint16_t port, std::uint32_t effective = 1) {
  auto i = std::make_shared<engine::EngineInstance>();
  i->model_name = name;
  i->kind = kind;
  i->port = port;
  i->effective_concurrency.store(effective);
  return i;
}

TEST(Registry, RegisterReplacesTheSameName) {
  testing_support::TestApp t;
  auto first = make("m", EngineKind::llama, 8090);
  auto second = make("m", EngineKind::llama, 8091);
  engine::register_instance(t.app(), first);
  engine::register_instance(t.app(), second);
  auto all = engine::list_instances(t.app());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], second);
  EXPECT_EQ(engine::get_instance(t.app(), "m"), second);
  EXPECT_EQ(first.use_count(), 1);  // the registry let go of the replaced one
  // Names are compared exactly, so upper and lower case make different models.
  EXPECT_EQ(engine::get_instance(t.app(), "M"), nullptr);
}

TEST(Registry, RemoveByNameHandsOverTheEntry) {
  testing_support::TestApp t;
  auto a = make("a", EngineKind::sd_cpp, 8090);
  engine::register_instance(t.app(), a);
  // An unknown name gives null and leaves the other entries alone.
  EXPECT_EQ(engine::remove_instance(t.app(), "missing"), nullptr);
  EXPECT_EQ(engine::list_instances(t.app()).size(), 1u);
  EXPECT_EQ(engine::remove_instance(t.app(), "a"), a);
  EXPECT_TRUE(engine::list_instances(t.app()).empty());
}

TEST(Registry, LateRemovalNeverDropsANewerInstanceOfTheSameModel) {
  testing_support::TestApp t;
  auto old_one = make("m", EngineKind::llama, 8090);
  auto new_one = make("m", EngineKind::llama, 8091);
  engine::register_instance(t.app(), old_one);
  engine::register_instance(t.app(), new_one);  // reloaded meanwhile
  // The name matches but the object does not: removal compares the instance itself. Going by name
  // alone, a late cleanup of the old load would take out the engine that replaced it.
  EXPECT_FALSE(engine::remove_registered_instance(t.app(), old_one));
  EXPECT_EQ(engine::get_instance(t.app(), "m"), new_one);
  EXPECT_TRUE(engine::remove_registered_instance(t.app(), new_one));
  EXPECT_EQ(engine::get_instance(t.app(), "m"), nullptr);
}

// Tasks wait at the gate of a registered instance only: one that leaves the
// registry by any road releases them.
TEST(Registry, AnInstanceThatLeavesShutsItsGateOneThatStaysDoesNot) {
  // Each road gets the app and the registered instance. Registering the same instance again takes
  // the replacing path with old and new being one object, and must not shut the gate it goes on
  // using.
  const struct {
    const char* road;
    std::function<void(state::App&, const engine::InstancePtr&)> leave;
    bool shut;
  } cases[] = {
      {"removed by name", [](state::App& app, const engine::InstancePtr&) { engine::remove_instance(app, "m"); }, true},
      {"removed as registered",
       [](state::App& app, const engine::InstancePtr& i) { engine::remove_registered_instance(app, i); }, true},
      {"replaced by a newer load",
       [](state::App& app, const engine::InstancePtr&) { engine::register_instance(app, make("m", EngineKind::llama, 8091)); },
       true},
      {"registered again", [](state::App& app, const engine::InstancePtr& i) { engine::register_instance(app, i); }, false},
      {"another name removed", [](state::App& app, const engine::InstancePtr&) { engine::remove_instance(app, "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    testing_support::TestApp t;
    auto instance = make("m", EngineKind::llama, 8090);
    // The gate is in place before registration, so each road acts on an instance whose gate can be
    // shut.
    instance->gate = inference::InferenceGate::create(1);
    engine::register_instance(t.app(), instance);
    c.leave(t.app(), instance);
    EXPECT_EQ(instance->gate->is_shut_down(), c.shut);
  }
}

TEST(Registry, TotalGateCapacitySumsEffectiveConcurrency) {
  testing_support::TestApp t;
  EXPECT_EQ(engine::total_gate_capacity(t.app()), 0u);
  engine::register_instance(t.app(), make("a", EngineKind::llama, 8090, 3));
  engine::register_instance(t.app(), make("b", EngineKind::audiocpp, 8091, 4));
  EXPECT_EQ(engine::total_gate_capacity(t.app()), 7u);
  // 3 + 4 + 4294967295 is 4294967302, and less 2^32 that leaves 6.
  engine::register_instance(t.app(), make("c", EngineKind::audiocpp, 8092, 0xFFFFFFFFu));
  EXPECT_EQ(engine::total_gate_capacity(t.app()), 6u);  // wraps like a 32-bit sum
}

TEST(Registry, PrimaryLlamaIsTheLowestPortOfKindLlama) {
  testing_support::TestApp t;
  EXPECT_EQ(engine::primary_llama_instance(t.app()), nullptr);
  // These four have lower ports than the llama instances added later, so a search that ignored the
  // kind would return one of them.
  engine::register_instance(t.app(), make("ocr", EngineKind::rapidocr, 8080));
  engine::register_instance(t.app(), make("tts", EngineKind::audiocpp, 8089));
  engine::register_instance(t.app(), make("asr", EngineKind::crispasr, 8070));
  engine::register_instance(t.app(), make("img", EngineKind::sd_cpp, 8071));
  EXPECT_EQ(engine::primary_llama_instance(t.app()), nullptr);
  // 8091 is registered before 8090, so the expected "a" cannot come from registration order.
  engine::register_instance(t.app(), make("b", EngineKind::llama, 8091));
  engine::register_instance(t.app(), make("a", EngineKind::llama, 8090));
  auto primary = engine::primary_llama_instance(t.app());
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->model_name, "a");
}

TEST(PortReservations, SkipRegisteredAndReservedPortsUntilReleased) {
  testing_support::TestApp t;
  engine::register_instance(t.app(), make("a", EngineKind::llama, 8090));
  EXPECT_FALSE(engine::try_reserve_port(t.app(), 8090));
  {
    auto held = engine::try_reserve_port(t.app(), 8091);
    ASSERT_TRUE(held);
    EXPECT_FALSE(engine::try_reserve_port(t.app(), 8091));  // a second load in progress
    // Ports count as used from either source: 8090 comes from the registered instance, 8091 from
    // the reservation still held.
    EXPECT_EQ(engine::ports_in_use(t.app()), (std::set<std::uint16_t>{8090, 8091}));
    // The reservation gives its port back on destruction, and a move hands that duty over. From
    // here on the port belongs to moved and is freed at the end of the block.
    auto moved = std::move(*held);
    held.reset();  // a moved-from reservation gives nothing back
    EXPECT_EQ(engine::ports_in_use(t.app()), (std::set<std::uint16_t>{8090, 8091}));
  }
  EXPECT_EQ(engine::ports_in_use(t.app()), (std::set<std::uint16_t>{8090}));
  // The returned reservation is a temporary, so the port is free again after this statement.
  EXPECT_TRUE(engine::try_reserve_port(t.app(), 8091));
}

}  // namespace
