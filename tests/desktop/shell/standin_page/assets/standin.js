// Shows the shell's version answer, so that a look at the window tells that
// the page's calls work.
const line = document.getElementById("version");
window.__QUILLMESH_IPC__.invoke("plugin:app|version").then(
  (text) => { line.textContent = `Version: ${JSON.parse(text)}`; },
  (error) => { line.textContent = `Version unavailable: ${error}`; },
);
