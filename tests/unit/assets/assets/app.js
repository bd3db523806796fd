console.log("unit asset");
