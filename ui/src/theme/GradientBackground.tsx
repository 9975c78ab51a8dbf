// The animated background behind the whole page: the colour mesh and the two
// glows that follow the pointer.
export function GradientBackground() {
  return (
    <div className="ambient-gradient-bg" aria-hidden="true">
      <div className="cursor-bloom cursor-bloom-mesh" />
      <div className="cursor-bloom cursor-bloom-core" />
      <div className="cursor-bloom cursor-bloom-tint" />
    </div>
  );
}
