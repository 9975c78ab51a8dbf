// The root component. The page's views are built on top of this shell.
export default function App() {
  return (
    <main className="app-root" data-ready="true">
      <h1>Tarnel</h1>
      <p>Desktop Assistant</p>
    </main>
  );
}
