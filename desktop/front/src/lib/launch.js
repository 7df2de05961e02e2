// Launch flags that only the page reads.

export function serverFlag(argv) {
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    let value;
    if (a === '--server') value = argv[i + 1];
    else if (a.startsWith('--server=')) value = a.slice(9);
    else continue;
    return value === 'dev' || value === 'prod' ? value : null;
  }
  return null;
}
