// Detached texts and trees: edited on their own content, inserted into
// attached containers (copied, breadth first for a tree's nodes), guarded
// like the other detached kinds; attached subtrees holding a tree copied.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/local_edit.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/handler/tree_handler.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/state/tree/tree_state.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {
namespace {

using testing::next_counter;

// The tree's nodes as "path=name" lines, sorted: a path is the chain of
// sibling indexes from the top ("0", "0.1"), the name the metadata's
// "name" entry. Equal shapes give equal lines whatever the node ids.
std::vector<std::string> shape(const TreeHandler& tree) {
  std::vector<TreeNode> nodes;
  with_state(tree.basic().doc(), tree.basic().container_idx(), [&](State& s) {
    nodes = s.as_tree()->get_all_tree_nodes_under(TreeParentId::root());
  });
  std::map<TreeID, std::string> path;
  std::vector<std::string> out;
  // Breadth first: a parent's path is known before its children's.
  for (const TreeNode& n : nodes) {
    const std::string here = std::to_string(n.index);
    path[n.id] = n.parent.kind() == TreeParentId::Kind::Node ? path.at(*n.parent.tree_id()) + "." + here
                                                              : here;
    const std::optional<VeskValue> name = tree.get_meta(n.id)->get("name");
    out.push_back(path[n.id] + "=" + (name ? std::string(name->as_string()->as_str()) : "-"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DetachedText, EditsItsOwnTextInEveryUnit) {
  TextHandler text;
  EXPECT_EQ(text.debug(), "TextHandler(Unattached)");
  EXPECT_EQ(text.id(), ContainerID::new_normal(ID{~PeerID{0}, 0}, ContainerType::Text));
  ASSERT_TRUE(text.insert(0, "a\xF0\x9F\x98\x80", PosType::Unicode));
  ASSERT_TRUE(text.insert(1, "\xC3\xA9", PosType::Bytes));
  EXPECT_EQ(text.to_string(), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(text.len_unicode(), 3u);
  EXPECT_EQ(text.len_utf8(), 7u);
  EXPECT_EQ(text.len_utf16(), 4u);
  EXPECT_EQ(text.convert_pos(3, PosType::Bytes, PosType::Unicode), 2u);
  EXPECT_EQ(text.convert_pos(2, PosType::Unicode, PosType::Utf16), 2u);
  EXPECT_EQ(text.convert_pos(9, PosType::Unicode, PosType::Bytes), std::nullopt);

  struct Case {
    const char* name;
    VeskResult<void> got;
    VeskError::Kind kind;
  };
  const Case cases[] = {
      {"inside a UTF-8 sequence", text.insert(4, "x", PosType::Bytes), VeskError::Kind::UTF8InUnicodeCodePoint},
      {"inside a surrogate pair", text.insert(3, "x", PosType::Utf16), VeskError::Kind::UTF16InUnicodeCodePoint},
      {"past the end", text.insert(4, "x", PosType::Unicode), VeskError::Kind::OutOfBound},
      {"delete past the end", text.delete_(2, 2, PosType::Unicode), VeskError::Kind::OutOfBound},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().is(c.kind)) << c.name << ": " << c.got.error().message();
  }
  EXPECT_EQ(text.to_string(), "a\xC3\xA9\xF0\x9F\x98\x80");

  // A copy shares the text; deletes and the differ work on it too.
  TextHandler same = text;
  ASSERT_TRUE(same.delete_(1, 2, PosType::Unicode));
  EXPECT_EQ(text.to_string(), "a");
  EXPECT_FALSE(text.update("abc", {}));
  ASSERT_TRUE(text.delete_(1, 1, PosType::Utf16));
  EXPECT_EQ(same.to_string(), "ac");
  ASSERT_EQ(text.get_delta().size(), 1u);
  EXPECT_EQ(text.get_delta()[0].text, "ac");
}

TEST(DetachedText, InsertedAsAChildIsCopiedAndKeepsItsOwnText) {
  TextHandler text;
  ASSERT_TRUE(text.insert(0, "draft", PosType::Unicode));
  MapHandler note;
  ASSERT_TRUE(note.insert_container("body", text));
  EXPECT_EQ(note.get("body")->debug(), VeskValue::Container(text.id()).debug());

  VeskDoc doc;
  doc.start_auto_commit();
  {
    auto slot = doc.inner()->txn.lock();
    auto misuse = text.insert_with_txn_and_attr(**slot, 0, "x", nullptr, PosType::Unicode);
    ASSERT_FALSE(misuse);
    EXPECT_TRUE(misuse.error().is(VeskError::Kind::MisuseDetachedContainer));
    auto cut = text.delete_with_txn_inline(**slot, 0, 1, PosType::Unicode);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is(VeskError::Kind::MisuseDetachedContainer));
  }
  ListHandler notes = *try_get_list(doc, "notes");
  const Counter before = next_counter(doc);
  auto made = notes.insert_container(0, note);
  ASSERT_TRUE(made) << made.error().message();
  // The list insert, the map set of "body", the five characters.
  EXPECT_EQ(next_counter(doc), before + 7);
  ASSERT_TRUE(text.attached_to());
  TextHandler body(*text.attached_to());
  EXPECT_EQ(body.to_string(), "draft");
  EXPECT_EQ(made->get_("body")->as_handler()->id(), body.id());

  ASSERT_TRUE(text.insert(5, "!", PosType::Unicode));
  EXPECT_EQ(body.to_string(), "draft");
  // Straight into an attached map, and read by another peer.
  MapHandler meta = *try_get_map(doc, "meta");
  auto direct = meta.insert_container("title", text);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->to_string(), "draft!");
  doc.commit_then_renew();
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(*doc.export_(ExportMode::all_updates()), InternalString(""), 0));
  EXPECT_EQ(TextHandler(try_get_map(other, "meta")->get_("title")->as_handler()->basic()).to_string(), "draft!");
}

TEST(DetachedTree, OwnNodesAndTheirErrors) {
  TreeHandler tree;
  EXPECT_EQ(tree.debug(), "TreeHandler Detached");
  EXPECT_EQ(tree.id().container_type(), ContainerType::Tree);
  auto a = tree.create(TreeParentId::root(), 0);
  auto b = tree.create(TreeParentId::root(), 0);
  ASSERT_TRUE(a && b);
  auto c = tree.create(TreeParentId::node(*a), 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(tree.get_node_parent(*c), TreeParentId::node(*a));
  EXPECT_EQ(tree.get_node_parent(*b), TreeParentId::root());
  EXPECT_EQ(tree.detached_meta_maps().size(), 3u);
  const TreeID never{7, 7};
  EXPECT_TRUE(tree.is_node_unexist(never));

  struct Case {
    const char* name;
    VeskResult<TreeID> got;
  };
  const Case cases[] = {
      {"unknown parent", tree.create(TreeParentId::node(never), 0)},
      {"index past the children", tree.create(TreeParentId::node(*a), 2)},
      {"deleted parent", tree.create(TreeParentId::deleted(), 0)},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.got) << k.name;
    EXPECT_TRUE(k.got.error().is(VeskError::Kind::TreeError)) << k.name;
  }
  auto missing = tree.get_meta(never);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(VeskError::Kind::TreeError));
  EXPECT_EQ(tree.detached_meta_maps().size(), 3u);

  VeskDoc doc;
  doc.start_auto_commit();
  auto slot = doc.inner()->txn.lock();
  auto misuse = tree.create_with_txn(**slot, TreeParentId::root(), 0);
  ASSERT_FALSE(misuse);
  EXPECT_TRUE(misuse.error().is(VeskError::Kind::MisuseDetachedContainer));
}

// Two top-level nodes, the first with a child: three creates, breadth
// first, each with its metadata copied.
TEST(DetachedTree, InsertedAsAChildCreatesItsNodesBreadthFirst) {
  TreeHandler tree;
  const TreeID first = *tree.create(TreeParentId::root(), 0);
  const TreeID second = *tree.create(TreeParentId::root(), 1);
  const TreeID child = *tree.create(TreeParentId::node(first), 0);
  ASSERT_TRUE(tree.get_meta(first)->insert("name", VeskValue::String("first")));
  ASSERT_TRUE(tree.get_meta(second)->insert("name", VeskValue::String("second")));
  ASSERT_TRUE(tree.get_meta(child)->insert("name", VeskValue::String("child")));
  ListHandler tags;
  ASSERT_TRUE(tags.insert(0, VeskValue::String("t")));
  ASSERT_TRUE(tree.get_meta(child)->insert_container("tags", tags));

  VeskDoc doc;
  doc.start_auto_commit();
  MapHandler forest = *try_get_map(doc, "forest");
  const Counter before = next_counter(doc);
  auto made = forest.insert_container("tree", tree);
  ASSERT_TRUE(made) << made.error().message();
  // The map set, three creates with a name each, the list and its item.
  EXPECT_EQ(next_counter(doc), before + 9);
  EXPECT_EQ(shape(*made), (std::vector<std::string>{"0.0=child", "0=first", "1=second"}));
  // Breadth first: the child is created after both top-level nodes.
  std::vector<TreeNode> nodes;
  with_state(doc.inner(), made->basic().container_idx(),
             [&](State& s) { nodes = s.as_tree()->get_all_tree_nodes_under(TreeParentId::root()); });
  ASSERT_EQ(nodes.size(), 3u);
  const auto of = [&](std::size_t depth) {
    std::vector<Counter> out;
    for (const TreeNode& n : nodes)
      if ((n.parent.kind() == TreeParentId::Kind::Node) == (depth == 1)) out.push_back(n.id.counter);
    return out;
  };
  for (Counter top : of(0))
    for (Counter below : of(1)) EXPECT_LT(top, below);
  const TreeID copied_child = std::find_if(nodes.begin(), nodes.end(), [](const TreeNode& n) {
                                return n.parent.kind() == TreeParentId::Kind::Node;
                              })->id;
  EXPECT_EQ(ListHandler(made->get_meta(copied_child)->get_("tags")->as_handler()->basic()).len(), 1u);

  ASSERT_TRUE(tree.attached_to());
  EXPECT_EQ(tree.attached_to()->id(), made->basic().id());
  EXPECT_TRUE(made->detached_meta_maps().empty());
  // The detached tree keeps its own nodes, apart from the document.
  ASSERT_TRUE(tree.create(TreeParentId::root(), 0));
  EXPECT_EQ(shape(*made).size(), 3u);

  doc.commit_then_renew();
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(*doc.export_(ExportMode::all_updates()), InternalString(""), 0));
  EXPECT_EQ(shape(TreeHandler(try_get_map(other, "forest")->get_("tree")->as_handler()->basic())),
            shape(*made));
}

TreeID node_of_text(std::string_view text) {
  const std::size_t at = text.find('@');
  return TreeID{std::stoull(std::string(text.substr(at + 1))),
                static_cast<Counter>(std::stol(std::string(text.substr(0, at))))};
}

// A tree's value with node ids turned into sibling paths ("0", "0.1") and
// each "meta" into the metadata map's own value, after checking that each
// node names its parent's id and its own metadata container: equal for a
// tree and its copy.
VeskValue comparable(const VeskValue& nodes, const TreeHandler& tree, const VeskValue& parent_id = VeskValue::Null(),
                     const std::string& parent_path = "") {
  std::vector<VeskValue> out;
  for (std::size_t i = 0; i < nodes.as_list()->size(); ++i) {
    const vesk_common::VeskMapValue& node = *(*nodes.as_list())[i].as_map();
    const std::string path = parent_path.empty() ? std::to_string(i) : parent_path + "." + std::to_string(i);
    const VeskValue& id_text = *node.find("id");
    const TreeID id = node_of_text(id_text.as_string()->as_str());
    EXPECT_EQ(*node.find("parent"), parent_id) << path;
    EXPECT_EQ(*node.find("meta"), VeskValue::Container(tree_meta_container(id))) << path;
    vesk_common::VeskMap m;
    for (const auto& [key, value] : node.entries()) m[key] = value;
    m["id"] = VeskValue::String(path);
    m["parent"] = parent_path.empty() ? VeskValue::Null() : VeskValue::String(parent_path);
    m["meta"] = tree.get_meta(id)->get_value();
    m["children"] = comparable(*node.find("children"), tree, id_text, path);
    out.push_back(VeskValue::Map(std::move(m)));
  }
  return VeskValue::List(std::move(out));
}

// A detached tree reads as the tree it becomes once inserted: the same
// nodes, parents, sibling order, positions and metadata, under its own ids.
TEST(DetachedTree, ReadsAsItsCopy) {
  VeskDoc doc;
  doc.start_auto_commit();
  MapHandler forest = *try_get_map(doc, "forest");

  TreeHandler empty;
  EXPECT_EQ(empty.get_value(), VeskValue::List({}));
  auto empty_copy = forest.insert_container("empty", empty);
  ASSERT_TRUE(empty_copy) << empty_copy.error().message();
  EXPECT_EQ(empty_copy->get_value(), VeskValue::List({}));

  // Nodes made out of order: inserted before their siblings and under
  // nodes made later, five siblings for positions past the first few.
  TreeHandler tree;
  const TreeID a = *tree.create(TreeParentId::root(), 0);
  const TreeID b = *tree.create(TreeParentId::root(), 0);
  const TreeID c = *tree.create(TreeParentId::node(a), 0);
  const TreeID d = *tree.create(TreeParentId::node(c), 0);
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(tree.create(TreeParentId::node(b), i == 3 ? 1 : i));
  ASSERT_TRUE(tree.create(TreeParentId::node(a), 0));
  ASSERT_TRUE(tree.get_meta(a)->insert("name", VeskValue::String("a")));
  ASSERT_TRUE(tree.get_meta(d)->insert("depth", VeskValue::I64(3)));

  const VeskValue before = tree.get_value();
  const vesk_common::VeskMapValue& first = *(*before.as_list())[0].as_map();
  EXPECT_EQ(*first.find("id"), VeskValue::String(fmt::format("{}@18446744073709551615", b.counter)));
  EXPECT_EQ(*first.find("parent"), VeskValue::Null());
  EXPECT_EQ(*first.find("index"), VeskValue::I64(0));
  EXPECT_EQ(first.find("children")->as_list()->size(), 5u);

  auto made = forest.insert_container("tree", tree);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(comparable(tree.get_value(), tree), comparable(made->get_value(), *made));
  EXPECT_EQ(tree.get_value(), before);
}

TEST(DetachedTree, GuardsReachIntoItsMetadata) {
  VeskDoc doc;
  doc.start_auto_commit();
  VeskDoc stranger;
  stranger.start_auto_commit();
  MapHandler top = *try_get_map(doc, "top");

  TreeHandler foreign_inside;
  const TreeID n = *foreign_inside.create(TreeParentId::root(), 0);
  ASSERT_TRUE(foreign_inside.get_meta(n)->insert_container("x", *try_get_map(stranger, "m")));
  const Counter before = next_counter(doc);
  auto refused = top.insert_container("t", foreign_inside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid argument (Cannot insert a container attached to another VeskDoc)");
  EXPECT_EQ(next_counter(doc), before);

  // A tree put into its own node's metadata, directly or through a list.
  TreeHandler self;
  const TreeID m = *self.create(TreeParentId::root(), 0);
  EXPECT_FALSE(self.get_meta(m)->insert_container("me", self));
  ListHandler via;
  ASSERT_TRUE(self.get_meta(m)->insert_container("via", via));
  EXPECT_FALSE(via.insert_container(0, self));
  EXPECT_EQ(via.len(), 0u);
}

// An attached container whose subtree holds a tree is copied with the
// tree's nodes and metadata, under new ids; the two live apart.
TEST(AttachedSubtree, HoldingATreeIsCopied) {
  VeskDoc doc;
  doc.start_auto_commit();
  MapHandler src = *try_get_map(doc, "src");
  TreeHandler seed;
  const TreeID a = *seed.create(TreeParentId::root(), 0);
  ASSERT_TRUE(seed.create(TreeParentId::node(a), 0));
  ASSERT_TRUE(seed.create(TreeParentId::root(), 1));
  auto tree = src.insert_container("tree", seed);
  ASSERT_TRUE(tree) << tree.error().message();
  // Names given on the attached tree, a child deeper down.
  std::vector<TreeNode> nodes;
  with_state(doc.inner(), tree->basic().container_idx(),
             [&](State& s) { nodes = s.as_tree()->get_all_tree_nodes_under(TreeParentId::root()); });
  for (const TreeNode& node : nodes)
    ASSERT_TRUE(tree->get_meta(node.id)->insert("name", VeskValue::String(fmt::format("n{}", node.index))));
  const TreeID grandchild = *tree->create(TreeParentId::node(nodes.back().id), 0);
  ASSERT_TRUE(tree->get_meta(grandchild)->insert("name", VeskValue::String("deep")));

  MapHandler dst = *try_get_map(doc, "dst");
  auto copy = dst.insert_container("copy", src);
  ASSERT_TRUE(copy) << copy.error().message();
  TreeHandler copied(copy->get_("tree")->as_handler()->basic());
  EXPECT_NE(copied.basic().id(), tree->basic().id());
  EXPECT_EQ(shape(copied), shape(*tree));
  EXPECT_EQ(shape(copied).size(), 4u);

  ASSERT_TRUE(copied.create(TreeParentId::root(), 0));
  EXPECT_EQ(shape(*tree).size(), 4u);
  EXPECT_EQ(shape(copied).size(), 5u);
}

}  // namespace
}  // namespace vesk_internal
