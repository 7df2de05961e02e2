import { render } from 'preact';

render(<div>vellmar</div>, document.getElementById('root'));
