/*
 * Checks the composition layer that users of one window share, and the time records kept per page
 * key, against a recording composition and a hand-driven clock. A layer is found through a
 * registry that holds it weakly, so the references held by callers decide how long its target
 * lives. A failed step, whether in making the thread's compositor or a window's layer, leaves
 * nothing behind, so a later call may try again. Test bodies run inside on_ui_thread, and the rig
 * must be built there before the engine is called.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "composition_rig.hpp"
#include "nomvel/engine/page_layer.hpp"
#include "nomvel/engine/page_memory.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "stage_rig.hpp"
#include "ui_thread.hpp"

namespace page_layer_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using composition_rig::children_of;
using composition_rig::RecordingComposition;
namespace w32 = nomvel::platform::win32;

using Rig = composition_rig::LayerThread;

TEST(PageLayer, TheThreadCompositorIsMadeOnceAndRetriedAfterEachFailure) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    rig.composition.fail_queue = true;
    EXPECT_EQ(page_layer_compositor(), nullptr);
    EXPECT_EQ(page_layer_compositor(), nullptr);
    // Both calls reach the queue request, so a failure is not remembered as the final answer.
    EXPECT_EQ(rig.composition.queue_options.size(), 2u);
    EXPECT_TRUE(rig.composition.activated.empty());

    rig.composition.fail_queue = false;
    rig.composition.fail_activation = true;
    EXPECT_EQ(page_layer_compositor(), nullptr);
    ASSERT_EQ(rig.composition.controllers.size(), 1u);
    // The rig keeps only a weak reference to the controller, so its expiry shows that the engine
    // dropped its own.
    EXPECT_TRUE(rig.composition.controllers[0].expired()) << "a failed activation releases the queue controller";

    rig.composition.fail_activation = false;
    const auto first = page_layer_compositor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(page_layer_compositor(), first);
    // Requests add up over the test: two refused queues, one queue whose activation failed and one
    // success make 4. The repeated call above adds none, as the compositor is kept. Activations
    // stand at 2 because the failed attempt is recorded too.
    EXPECT_EQ(rig.composition.queue_options.size(), 4u);
    EXPECT_EQ(rig.composition.activated.size(), 2u);
    EXPECT_EQ(rig.composition.activated.back(), u"Windows.UI.Composition.Compositor");
    EXPECT_EQ(rig.composition.queue_options.back(),
              (composition::DispatcherQueueOptions{12, composition::DispatcherQueueThreadType::Current,
                                                   composition::DispatcherQueueApartmentType::None}));
    EXPECT_FALSE(rig.composition.controllers.back().expired()) << "the controller lives with the thread";
  });
}

TEST(PageLayer, NoBoundPlatformMeansNoComposition) {
  ui_thread::on_ui_thread([] {
    nomvel::platform::ManualClock clock;
    nomvel::platform::ManualLoop loop{clock};
    // A stage thread without the LayerThread rig gives the engine no composition to work with, and
    // both functions answer null.
    stage_rig::StageThread ui{loop};
    EXPECT_EQ(page_layer_compositor(), nullptr);
    EXPECT_EQ(page_layer_for_window(ui.stage_window), nullptr);
  });
}

TEST(PageLayer, UsersOfOneWindowShareALayerUntilTheLastLetsGo) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    const w32::HWND window = rig.ui.stage_window;
    PageLayerRef first = page_layer_for_window(window);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(page_layer_for_window(window), first);
    EXPECT_EQ(find_page_layer(window), first);
    EXPECT_EQ(first->target->window(), window);
    EXPECT_TRUE(first->target->is_topmost());
    EXPECT_EQ(first->target->root(), first->root);
    EXPECT_EQ(first->root->relative_size_adjustment(), (composition::Vector2{1, 1}));
    EXPECT_EQ(rig.composition.calls->count("ICompositorDesktopInterop.CreateDesktopWindowTarget"), 1u);

    // Watches the target without counting as a user. The variable first must be the sole strong
    // holder here, or the reset below would not end the layer.
    std::weak_ptr<composition::DesktopWindowTarget> old_target = first->target;
    first.reset();
    EXPECT_TRUE(old_target.expired()) << "the last user's release releases the target";
    EXPECT_EQ(find_page_layer(window), nullptr) << "a dead entry gives none";

    PageLayerRef second = page_layer_for_window(window);
    ASSERT_NE(second, nullptr);
    // The second creation shows that a new target was made, not the old one revived.
    EXPECT_EQ(rig.composition.calls->count("ICompositorDesktopInterop.CreateDesktopWindowTarget"), 2u);
    EXPECT_EQ(find_page_layer(window), second);
  });
}

TEST(PageLayer, RegisteringReplacesTheWindowsEntryAndPurgesDeadOnes) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    const w32::HWND a = rig.ui.stage_window;
    // A made-up handle that serves just as a second registry key.
    const w32::HWND b{static_cast<std::uint64_t>(a) + 1000};
    auto layer_a = std::make_shared<PageLayer>();
    auto layer_b = std::make_shared<PageLayer>();
    register_page_layer(a, layer_a);
    register_page_layer(a, layer_b);
    // layer_a is still held at this point, so the newer registration replaces even a living entry.
    EXPECT_EQ(find_page_layer(a), layer_b);
    layer_b.reset();
    EXPECT_EQ(find_page_layer(a), nullptr);
    auto layer_c = std::make_shared<PageLayer>();
    register_page_layer(b, layer_c);
    EXPECT_EQ(find_page_layer(a), nullptr);
    EXPECT_EQ(find_page_layer(b), layer_c);
  });
}

// Counts live allocations: a layer made with it keeps its block while any weak reference, such as a registry entry,
// still names it.
struct BlockCount {
  int live = 0;
};
// Passed to allocate_shared, which rebinds it to its own internal block type. Hence the converting
// constructor and the comparison across types, which carry over and compare the one count pointer.
template <class T>
struct CountingAllocator {
  using value_type = T;
  // Not owned: the BlockCount must outlive the blocks counted through it, since deallocate writes
  // to it.
  BlockCount* count;
  explicit CountingAllocator(BlockCount* c) : count(c) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) : count(other.count) {}
  T* allocate(std::size_t n) {
    ++count->live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    --count->live;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountingAllocator<U>& other) const {
    return count == other.count;
  }
};

TEST(PageLayer, AnyRegistrationPurgesTheDeadEntriesOfOtherWindows) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    const w32::HWND a = rig.ui.stage_window;
    const w32::HWND b{static_cast<std::uint64_t>(a) + 1000};
    BlockCount blocks;
    // allocate_shared puts the layer and its reference counts in one block. Resetting dead
    // destroys the layer, but the registry's weak reference holds the block, so live stays at 1.
    // find_page_layer could not show this, as it gives null for a dead entry and a missing one
    // alike.
    auto dead = std::allocate_shared<PageLayer>(CountingAllocator<PageLayer>(&blocks));
    register_page_layer(a, dead);
    dead.reset();
    EXPECT_EQ(blocks.live, 1) << "the dead entry still names the block";
    auto live = std::make_shared<PageLayer>();
    register_page_layer(b, live);
    EXPECT_EQ(blocks.live, 0) << "registering for another window purged the dead entry";
  });
}

TEST(PageLayer, AMakingFailureRegistersNothing) {
  // Four steps of making a layer, failed in turn with a fresh rig. Whatever was made before the
  // failing step must not stay registered.
  for (const char* member : {"ICompositorDesktopInterop.CreateDesktopWindowTarget", "Compositor.CreateContainerVisual",
                             "Visual.RelativeSizeAdjustment", "CompositionTarget.Root"}) {
    SCOPED_TRACE(member);
    ui_thread::on_ui_thread([member] {
      Rig rig;
      rig.composition.calls->failing.insert(member);
      EXPECT_EQ(page_layer_for_window(rig.ui.stage_window), nullptr);
      EXPECT_EQ(find_page_layer(rig.ui.stage_window), nullptr);
      rig.composition.calls->failing.clear();
      EXPECT_NE(page_layer_for_window(rig.ui.stage_window), nullptr) << "the next call tries again";
    });
  }
}

TEST(PageLayer, AttachingTwiceLeavesTheVisualOnceAtTheTop) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    PageLayerRef layer = page_layer_for_window(rig.ui.stage_window);
    ASSERT_NE(layer, nullptr);
    const auto compositor = page_layer_compositor();
    std::shared_ptr<composition::Visual> a = *compositor->CreateSpriteVisual();
    std::shared_ptr<composition::Visual> b = *compositor->CreateContainerVisual();
    // The children go from [a] to [a, b] to [b, a]: attaching a visual that is already a child
    // moves it to the end, which is the top, instead of adding it twice.
    attach_to_page_layer(*layer, a);
    attach_to_page_layer(*layer, b);
    attach_to_page_layer(*layer, a);
    EXPECT_EQ(children_of(*layer->root), (std::vector<const composition::Visual*>{b.get(), a.get()}));
    detach_from_page_layer(*layer, a);
    // The second detach finds nothing to remove and must leave b alone.
    detach_from_page_layer(*layer, a);
    EXPECT_EQ(children_of(*layer->root), (std::vector<const composition::Visual*>{b.get()}));
    EXPECT_EQ(a->parent(), nullptr);
  });
}

TEST(PageMemory, RecordsTheLatestInstantPerKeyUntilForgotten) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    EXPECT_FALSE(read_page_memory(7).has_value());
    record_page_memory(7);
    const auto first = rig.ui.calls.now();
    rig.loop.advance(3s);
    record_page_memory(7);
    record_page_memory(8);
    EXPECT_EQ(read_page_memory(7), first + 3s);
    EXPECT_EQ(read_page_memory(8), first + 3s);
    forget_page_memory(7);
    // Key 9 was not recorded; forgetting it is harmless and leaves key 8 in place.
    forget_page_memory(9);
    EXPECT_FALSE(read_page_memory(7).has_value());
    EXPECT_TRUE(read_page_memory(8).has_value());
  });
}

TEST(PageMemory, ARecordIsRecentForTenSecondsThenForgotten) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    EXPECT_FALSE(check_page_memory(5));
    record_page_memory(5);
    rig.loop.advance(9999ms);
    // An age of 9999 ms is still recent and 10000 ms is not, so the limit itself is excluded. A
    // successful check does not renew the record, or one more millisecond would not end it.
    EXPECT_TRUE(check_page_memory(5));
    EXPECT_TRUE(read_page_memory(5).has_value());
    rig.loop.advance(1ms);
    EXPECT_FALSE(check_page_memory(5));
    EXPECT_FALSE(read_page_memory(5).has_value());
  });
}

}  // namespace page_layer_test
