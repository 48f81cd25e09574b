// Placeholder console script until the console is built.
document.getElementById("app").textContent = "Pelrin OS agent is running.";
