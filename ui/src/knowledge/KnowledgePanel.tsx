// The knowledge panel inside the knowledge pane. Its file lists and skill
// packs grow here.
export function KnowledgePanel() {
  return <div className="knowledge-panel" />;
}
